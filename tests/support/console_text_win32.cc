// Prints the text of the console a running program writes to, line by line
// up to the cursor's line, so a test can wait for what its window shows:
//   console_text NAME.exe
// Exit code 1 when no such program runs or its console cannot be read.
#include <windows.h>
#include <tlhelp32.h>

#include <string>

namespace {

DWORD ProcessIdOf(const char* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32First(snapshot, &entry); more && found == 0;
       more = Process32Next(snapshot, &entry)) {
    if (lstrcmpiA(entry.szExeFile, name) == 0) found = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return found;
}

std::string ConsoleText() {
  HANDLE screen =
      CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return {};
  std::string text;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(screen, &info)) {
    std::string row(static_cast<size_t>(info.dwSize.X), ' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD got = 0;
      if (!ReadConsoleOutputCharacterA(screen, row.data(), static_cast<DWORD>(row.size()), {0, y},
                                       &got)) {
        break;
      }
      std::string line = row.substr(0, got);
      line.erase(line.find_last_not_of(' ') + 1);
      text += line + "\n";
    }
  }
  CloseHandle(screen);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Standard output stays the caller's pipe, whatever attaching does to it.
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD process = ProcessIdOf(argv[1]);
  if (process == 0) return 1;
  FreeConsole();
  if (!AttachConsole(process)) return 1;
  std::string text = ConsoleText();
  FreeConsole();
  if (text.empty()) return 1;
  DWORD written = 0;
  WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return 0;
}
