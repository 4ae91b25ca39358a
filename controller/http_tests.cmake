# Tests of the HTTP requests, included from controller/CMakeLists.txt.
# The pure answer rules run everywhere (under Wine too); the loopback tests
# run natively against tools/test_server.py.
linecheck_add_gtest(http_answer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_answer_test.cc
  LIBS linecheck_controller_core)

if(NOT WIN32)
  # Debian's python3 first: a version manager's shim in PATH adds a second
  # to every server start.
  find_program(LINECHECK_PYTHON3 python3 HINTS /usr/bin REQUIRED)

  # No RESOURCE_LOCK: each test starts its own server on a free port, and
  # its kill triggers send no probe datagram (fault mode no-probe).
  linecheck_add_gtest(http_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cc
    LIBS linecheck_controller_core reference_server)

  # Servers that never finish an answer, and a connect nobody answers.
  linecheck_add_gtest(http_limits_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_limits_posix_test.cc
    LIBS linecheck_controller_core)

  # The reference server's own tests (probe stop rules, iperf start, faults).
  add_test(NAME test_server_py
    COMMAND ${LINECHECK_PYTHON3} -m unittest -v test_server_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../tools)
  set_tests_properties(test_server_py PROPERTIES TIMEOUT 300)
endif()

# Fuzzing the answer rules: cmake -DLINECHECK_FUZZ=ON with clang++, then run
# http_answer_fuzz. The rules are compiled into the target so libFuzzer
# sees their branches.
if(LINECHECK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(http_answer_fuzz
    ${CMAKE_CURRENT_LIST_DIR}/http_answer_fuzz.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_answer.cc
    ${CMAKE_CURRENT_LIST_DIR}/../common/text_rules.cc)
  target_include_directories(http_answer_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_options(http_answer_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(http_answer_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
