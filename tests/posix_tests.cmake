# Tests of the POSIX backend on real pseudo-terminals and pipes.

add_library(terminal_run STATIC terminal_run_posix.cc)
target_include_directories(terminal_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(terminal_run PUBLIC util)

linecheck_add_gtest(console_posix_test
  SOURCES console_posix_test.cc
  LIBS linecheck_common terminal_run)
add_dependencies(console_posix_test console_helper)

add_executable(follow_up_helper follow_up_helper.cc)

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
endif()

# The Windows programs end to end under Wine (needs the Windows build).
set(LINECHECK_WINDOWS_BUILD_DIR "${PROJECT_SOURCE_DIR}/build-win" CACHE PATH
    "Windows build whose programs the Wine end-to-end test runs")
if(TARGET relay_test_support)
  # Set-up the Wine tests need: a Windows iperf 2 built from Debian's source
  # package (beside the Windows build, so every native build tree shares
  # it), and a Wine prefix each test copies.
  set(LINECHECK_WINDOWS_IPERF_DIR "${LINECHECK_WINDOWS_BUILD_DIR}/windows-iperf")
  set(LINECHECK_WINE_TEMPLATE "${CMAKE_BINARY_DIR}/wine-template-prefix")
  add_test(NAME windows_iperf_build
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/build_windows_iperf.sh
                   ${LINECHECK_WINDOWS_IPERF_DIR})
  set_tests_properties(windows_iperf_build PROPERTIES
    FIXTURES_SETUP wine_e2e TIMEOUT 1800)
  add_test(NAME wine_template_prefix
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine_template_prefix.sh
                   ${LINECHECK_WINE_TEMPLATE})
  set_tests_properties(wine_template_prefix PROPERTIES
    FIXTURES_SETUP wine_e2e TIMEOUT 900)

  linecheck_add_gtest(wine_line_test
    SOURCES e2e/wine_line_test.cc
    LIBS linecheck_common terminal_run reference_server relay_test_support fault_support
    LOCKED
    FIXTURES wine_e2e)
  target_compile_definitions(wine_line_test PRIVATE
    LINECHECK_WINDOWS_BUILD_DIR="${LINECHECK_WINDOWS_BUILD_DIR}"
    LINECHECK_WINDOWS_IPERF="${LINECHECK_WINDOWS_IPERF_DIR}/iperf.exe"
    LINECHECK_WINE_TEMPLATE="${LINECHECK_WINE_TEMPLATE}")
endif()
