/*
 * Polls the process handle, which becomes signalled when the process ends; the zero time-out
 * returns the current state at once.
 */
#include <windows.h>

#include "tests/support/process_state.h"

namespace testsupport {

bool ProcessHasEnded(int64_t processId) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId));
  if (process == nullptr) return true;
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace testsupport
