# GoogleTest: Debian's libgtest natively; built from Debian's sources for
# the Windows build, whose tests then run under Wine.
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # googletest's own sources do not build cleanly under our warning set.
  foreach(target gtest gtest_main)
    target_compile_options(${target} PRIVATE -Wno-error)
  endforeach()
  # Newer googletest sources name these aliases themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
  endif()
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Test code is built for a short build rather than a fast run: without
# optimisation whatever the build type, and with one precompiled header of
# GoogleTest and the standard library shared by every test program. The
# programs and libraries under test keep the build type's own flags.
add_library(test_precompiled_headers OBJECT ${PROJECT_SOURCE_DIR}/tests/support/precompiled_headers.cc)
target_link_libraries(test_precompiled_headers PRIVATE GTest::gtest)
target_compile_options(test_precompiled_headers PRIVATE -O0)
target_precompile_headers(test_precompiled_headers PRIVATE
  <gtest/gtest.h> <algorithm> <chrono> <filesystem> <fstream> <functional> <map> <memory>
  <optional> <string> <thread> <vector>)

# linecheck_test_code(<target>): a test program or test-support library.
function(linecheck_test_code target)
  target_compile_options(${target} PRIVATE -O0)
  target_precompile_headers(${target} REUSE_FROM test_precompiled_headers)
endfunction()

# Tests that bind UDP 5001, start the programs or end processes by image
# name are ISOLATED. As root (CI, the developers' machines) each such test
# program moves into a world of its own at start (tests/support/
# isolated_main_posix.cc), so they run in parallel; as another user, or under
# Wine, they take this lock so that a parallel run never has two collide.
set(LINECHECK_SHARED_LOCK "udp5001_and_processes")
execute_process(COMMAND id -u OUTPUT_VARIABLE LINECHECK_BUILD_UID
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT CMAKE_CROSSCOMPILING)
  add_library(test_isolated_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/isolated_main_posix.cc)
  linecheck_test_code(test_isolated_main)
  target_link_libraries(test_isolated_main PUBLIC GTest::gtest)
  target_compile_definitions(test_isolated_main PRIVATE
    LINECHECK_ISOLATED_WORLD_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/isolated_world.sh")
endif()

# linecheck_add_gtest(<name> SOURCES ... LIBS ... [ISOLATED] [FIXTURES <fixture>]
#                     [COST <seconds>] [LABELS <label>...])
# COST: about how long each test takes; a parallel run without timings of
# its own yet (a fresh build) starts the long ones first.
# LABELS: the kinds a test run selects by (tests/README.md): root, wine,
# php, python, slow.
function(linecheck_add_gtest name)
  cmake_parse_arguments(ARG "ISOLATED" "FIXTURES;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  linecheck_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest)
  if(ARG_ISOLATED AND NOT CMAKE_CROSSCOMPILING)
    target_link_libraries(${name} PRIVATE test_isolated_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set(props TIMEOUT 600)
  if(ARG_ISOLATED AND (CMAKE_CROSSCOMPILING OR NOT LINECHECK_BUILD_UID STREQUAL "0"))
    list(APPEND props RESOURCE_LOCK ${LINECHECK_SHARED_LOCK})
  endif()
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED ${ARG_FIXTURES})
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One Wine start per test program: each start costs about a second.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${props} TEST_LIST ${name}_TESTS)
    # A list does not pass through the discovery's PROPERTIES: the labels
    # go on the discovered tests in a script of their own, read after it.
    if(ARG_LABELS)
      set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
      file(WRITE "${labels_script}"
           "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
    endif()
  endif()
endfunction()
