# Tests of the POSIX backend on real pseudo-terminals and pipes.

add_library(terminal_run STATIC terminal_run_posix.cc)
target_include_directories(terminal_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(terminal_run PUBLIC util)

linecheck_add_gtest(console_posix_test
  SOURCES console_posix_test.cc
  LIBS linecheck_common terminal_run)
add_dependencies(console_posix_test console_helper)

add_executable(follow_up_helper follow_up_helper.cc)

# Process control where it meets other users and odd paths; it ends
# processes by name, hence the lock.
linecheck_add_gtest(process_posix_test
  SOURCES process_posix_test.cc
  LIBS linecheck_common
  LOCKED)
add_dependencies(process_posix_test child_helper)

add_library(reference_server STATIC reference_server_posix.cc)
target_include_directories(reference_server PUBLIC ${PROJECT_SOURCE_DIR})
find_program(LINECHECK_PYTHON3 python3 HINTS /usr/bin REQUIRED)
target_compile_definitions(reference_server PRIVATE LINECHECK_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
                                                    LINECHECK_PYTHON="${LINECHECK_PYTHON3}")

# The real programs against the reference test server on loopback.
linecheck_add_gtest(controller_run_test
  SOURCES controller_run_test.cc
  LIBS linecheck_common terminal_run reference_server fault_support
  LOCKED)
add_dependencies(controller_run_test Linecheck follow_up_helper)
if(TARGET Benchrelay)
  add_dependencies(controller_run_test Benchrelay)
endif()

# The whole system on a shaped line in network namespaces (root only).
if(TARGET Benchrelay)
  linecheck_add_gtest(line_test
    SOURCES e2e/line_test.cc
    LIBS linecheck_common terminal_run reference_server fault_support
    LOCKED)
  add_dependencies(line_test Linecheck Benchrelay follow_up_helper)
endif()

# Faults of the servers, the line, the console and the file system, and
# hostile peers: what the programs do and that they leave nothing behind.
if(TARGET Benchrelay AND TARGET relay_test_support)
  add_library(fault_support STATIC leftovers_posix.cc program_tree_posix.cc)
  target_link_libraries(fault_support PUBLIC linecheck_common terminal_run)
  target_compile_definitions(fault_support PRIVATE
    LC_LINECHECK_PATH="$<TARGET_FILE:Linecheck>"
    LC_BENCHRELAY_PATH="$<TARGET_FILE:Benchrelay>"
    LC_TESTS_DIR="${CMAKE_CURRENT_BINARY_DIR}")

  # Two builds of one program whose bytes differ: which of them ran.
  foreach(identity checked swapped)
    add_executable(launch_identity_${identity} launch_identity_helper.cc)
    target_compile_definitions(launch_identity_${identity} PRIVATE
      LAUNCH_IDENTITY="${identity}")
  endforeach()

  linecheck_add_gtest(fault_matrix_test
    SOURCES fault_matrix_test.cc
    LIBS linecheck_controller_core fault_support reference_server relay_test_support
    LOCKED)
  add_dependencies(fault_matrix_test Linecheck Benchrelay launch_identity_checked
                   relay_fake_iperf relay_fake_wget)

  linecheck_add_gtest(security_test
    SOURCES security_test.cc
    LIBS linecheck_controller_core fault_support reference_server
    LOCKED)
  add_dependencies(security_test Linecheck Benchrelay launch_identity_checked
                   launch_identity_swapped)

  # The console closed during the handshake polls; scripts/test-tsan.sh
  # runs it again with ThreadSanitizer.
  linecheck_add_gtest(hang_up_test
    SOURCES hang_up_posix_test.cc
    LIBS fault_support reference_server relay_test_support
    LOCKED)
  add_dependencies(hang_up_test Linecheck Benchrelay)

  # A temporary directory shared with other users, and what they could
  # plant under the programs' fixed file names there.
  linecheck_add_gtest(shared_temp_test
    SOURCES shared_temp_posix_test.cc
    LIBS linecheck_controller_core linecheck_relay_core fault_support reference_server)
  add_dependencies(shared_temp_test launch_identity_checked)
endif()

# The Windows programs end to end under Wine (needs the Windows build).
set(LINECHECK_WINDOWS_BUILD_DIR "${PROJECT_SOURCE_DIR}/build-win" CACHE PATH
    "Windows build whose programs the Wine end-to-end test runs")
if(TARGET relay_test_support)
  linecheck_add_gtest(wine_line_test
    SOURCES e2e/wine_line_test.cc
    LIBS linecheck_common terminal_run reference_server relay_test_support
    LOCKED)
  target_compile_definitions(wine_line_test PRIVATE
    LINECHECK_WINDOWS_BUILD_DIR="${LINECHECK_WINDOWS_BUILD_DIR}")
endif()
