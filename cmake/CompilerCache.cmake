# LINECHECK_COMPILER_CACHE: compile through ccache, so a second build of the
# same sources (another checkout, a fresh build directory) takes the objects
# from the user's cache. Off by default; the project's scripts turn it on.
option(LINECHECK_COMPILER_CACHE "Compile through ccache when it is installed" OFF)
if(LINECHECK_COMPILER_CACHE)
  find_program(LINECHECK_CCACHE ccache)
  if(LINECHECK_CCACHE)
    # Paths under the source tree are hashed relative to it, and the build
    # directory is left out of the hash of builds with debug information,
    # so checkouts in other places share entries (their debug information
    # may name the other checkout's build directory).
    set(launcher env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
        "CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime"
        ${LINECHECK_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    # The tests' precompiled header (some 100 MB) would be hashed again for
    # every test file, which costs a cached build more than the header saves
    # a fresh one.
    set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
  else()
    message(STATUS "ccache not found: compiling without a compiler cache")
  endif()
endif()
