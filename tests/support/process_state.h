// Test support: whether a started process has ended, seen from outside,
// without touching its output or reaping it.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <fstream>
#include <string>
#endif

/// True once the process with this id has ended (on Linux also while it
/// waits to be reaped); false while it runs.
inline bool ProcessHasEnded(int64_t processId) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId));
  if (process == nullptr) return true;
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // "pid (name) state ...": the name may hold spaces and parentheses.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
#endif
}
