# Tests of the POSIX backend on real pseudo-terminals and pipes.
add_executable(console_helper console_helper.cc)
target_link_libraries(console_helper PRIVATE linecheck_common)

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
  LIBS linecheck_common terminal_run reference_server
  LOCKED)
add_dependencies(controller_run_test Linecheck follow_up_helper)
if(TARGET Benchrelay)
  add_dependencies(controller_run_test Benchrelay)
endif()

# The whole system on a shaped line in network namespaces (root only).
if(TARGET Benchrelay)
  linecheck_add_gtest(line_test
    SOURCES e2e/line_test.cc
    LIBS linecheck_common terminal_run reference_server
    LOCKED)
  add_dependencies(line_test Linecheck Benchrelay follow_up_helper)
endif()
