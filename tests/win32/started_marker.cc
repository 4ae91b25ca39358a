// Started without arguments by the verified-launch tests: writes its current
// directory into "started.txt" there, which shows that it ran and where.
#include <windows.h>

int main() {
  char directory[MAX_PATH];
  DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
  HANDLE file = CreateFileA("started.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, directory, length, &written, nullptr);
  CloseHandle(file);
  return 0;
}
