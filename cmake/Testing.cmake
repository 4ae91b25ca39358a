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

# Every test that binds UDP 5001, starts the programs or ends processes by
# image name takes this lock, so a parallel run never has two collide.
set(LINECHECK_SHARED_LOCK "udp5001_and_processes")

# linecheck_add_gtest(<name> SOURCES ... LIBS ... [LOCKED] [FIXTURES <fixture>])
function(linecheck_add_gtest name)
  cmake_parse_arguments(ARG "LOCKED" "FIXTURES" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set(props TIMEOUT 600)
  if(ARG_LOCKED)
    list(APPEND props RESOURCE_LOCK ${LINECHECK_SHARED_LOCK})
  endif()
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED ${ARG_FIXTURES})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One Wine start per test program: each start costs about a second.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${props})
  endif()
endfunction()
