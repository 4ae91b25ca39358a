// Test support: the programs' own timing settings for tests
// (LINECHECK_TEST_TIMINGS, read by controller/timings.cc), for code that
// runs inside the test process.
#pragma once

#include <stdlib.h>

namespace testsupport {

/// Sets the timings of the code the test process runs itself; call it
/// before the first ActiveTimings() call, to initialise a constant at
/// start-up. A value already in the environment wins, so a developer can
/// try other timings. Always true.
inline bool UseInProcessTimings(const char* timings) {
  setenv("LINECHECK_TEST_TIMINGS", timings, 0);
  return true;
}

}  // namespace testsupport
