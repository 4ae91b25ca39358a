// Test support: whether a started process has ended, seen from outside,
// without touching its output or reaping it (process_state_posix.cc,
// process_state_win32.cc).
#pragma once

#include <cstdint>

namespace testsupport {

/// True once the process with this id has ended (on Linux also while it
/// waits to be reaped); false while it runs.
bool ProcessHasEnded(int64_t processId);

}  // namespace testsupport
