# LINECHECK_FAST_LINK: link the native programs and tests with gold, which
# links the test programs in about half the time of the default linker.
# Off by default; the scripts that build for tests turn it on. The
# packaging scripts keep the default linker.
option(LINECHECK_FAST_LINK "Link native programs with gold when the compiler can" OFF)
if(LINECHECK_FAST_LINK AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold LINECHECK_HAS_GOLD)
  if(LINECHECK_HAS_GOLD)
    add_link_options(-fuse-ld=gold)
  else()
    message(STATUS "gold not found: linking with the default linker")
  endif()
endif()
