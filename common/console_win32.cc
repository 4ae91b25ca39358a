// common/console.h on the Windows console. Output and input go to the
// console handles; where the program was started with its standard handles
// redirected to a pipe or a file, those stay in use, so whoever redirected
// them (a test, a script) gets the text.
#include <windows.h>

#include "common/console.h"

namespace {

HANDLE consoleInput = nullptr;
HANDLE consoleOutput = nullptr;
// A CR ended the last line read from a pipe or file; an LF right after it
// belongs to that line end.
bool skipLineFeed = false;

constexpr DWORD kLineCharacters = 4096;

bool IsUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return IsUsable(handle) && GetConsoleMode(handle, &mode);
}

bool IsRedirected(HANDLE handle) {
  if (!IsUsable(handle)) return false;
  DWORD type = GetFileType(handle);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

HANDLE InputHandle() {
  return IsUsable(consoleInput) ? consoleInput : GetStdHandle(STD_INPUT_HANDLE);
}

HANDLE OutputHandle() {
  return IsUsable(consoleOutput) ? consoleOutput : GetStdHandle(STD_OUTPUT_HANDLE);
}

HANDLE OpenConsoleDevice(const char* name) {
  // Inheritable, so a program started with our standard handles can use them.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inheritable, OPEN_EXISTING, 0, nullptr);
}

void WriteAll(HANDLE handle, const char* data, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, length, &written, nullptr) || written == 0) return;
    data += written;
    length -= written;
  }
}

// The bytes go to the console in one write; when the output is no console,
// to the standard output handle as to a file.
void WriteOut(const std::string& bytes, bool flush) {
  HANDLE output = OutputHandle();
  DWORD length = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!IsUsable(output) || !WriteConsoleA(output, bytes.data(), length, &written, nullptr)) {
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!IsUsable(output)) return;
    WriteAll(output, bytes.data(), length);
  }
  // A pipe holds what was written already; flushing one would block until
  // the reader has taken everything.
  if (flush && GetFileType(output) != FILE_TYPE_PIPE) FlushFileBuffers(output);
}

BOOL WINAPI CloseHandler(DWORD event) {
  // The close box: release, then the default handling ends the process.
  // Ctrl+C and Ctrl+Break go to the default handling at once.
  if (event == CTRL_CLOSE_EVENT) RunReleaseSteps();
  return FALSE;
}

std::string ReadConsoleLine(HANDLE input) {
  SetConsoleMode(input, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  // Twice the room: a double-byte code page may give two bytes a character.
  std::string line(2 * kLineCharacters, '\0');
  DWORD got = 0;
  if (!ReadConsoleA(input, line.data(), kLineCharacters, &got, nullptr)) return {};
  line.resize(got);
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
    line.resize(line.size() - 2);
  return line;
}

std::string ReadStreamLine(HANDLE input) {
  std::string line;
  for (;;) {
    char byte;
    DWORD got = 0;
    if (!ReadFile(input, &byte, 1, &got, nullptr) || got == 0) break;
    if (byte == '\n' && skipLineFeed) {
      skipLineFeed = false;
      continue;
    }
    skipLineFeed = byte == '\r';
    if (byte == '\r' || byte == '\n') break;
    line += byte;
  }
  return line;
}

std::string ReadConsoleKey(HANDLE input) {
  // A zero-time wait on the input handle: harmless on Windows, and under
  // Wine on a terminal it is what makes the console take in the typed keys.
  WaitForSingleObject(input, 0);
  DWORD pending = 0;
  if (!GetNumberOfConsoleInputEvents(input, &pending)) return {};
  // Everything before the first key press is consumed and lost; what comes
  // after it stays for the next call.
  for (DWORD i = 0; i < pending; ++i) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputA(input, &record, 1, &got) || got == 0) break;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    char character = record.Event.KeyEvent.uChar.AsciiChar;
    return character == '\0' ? std::string() : std::string(1, character);
  }
  return {};
}

// One byte when it is there without waiting.
std::string ReadStreamKey(HANDLE input) {
  DWORD type = GetFileType(input);
  if (type == FILE_TYPE_PIPE) {
    DWORD available = 0;
    if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
      // A pipe that cannot be looked into (under Wine, a pipe of the host
      // system): the byte is waited for, which the polling caller sees as
      // the same sequence of keys.
      if (GetLastError() != ERROR_NOT_SUPPORTED) return {};
    } else if (available == 0) {
      return {};
    }
  } else if (type != FILE_TYPE_DISK) {
    return {};
  }
  char byte;
  DWORD got = 0;
  if (!ReadFile(input, &byte, 1, &got, nullptr) || got == 0) return {};
  return std::string(1, byte);
}

}  // namespace

void OpenConsole(std::string_view title) {
  HANDLE givenInput = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE givenOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE givenError = GetStdHandle(STD_ERROR_HANDLE);
  // Fails when the process has a console already; it is then used as it is.
  AllocConsole();

  if (IsRedirected(givenInput)) {
    consoleInput = givenInput;
    SetStdHandle(STD_INPUT_HANDLE, givenInput);
  } else {
    consoleInput = OpenConsoleDevice("CONIN$");
    if (IsUsable(consoleInput)) SetStdHandle(STD_INPUT_HANDLE, consoleInput);
  }
  if (IsRedirected(givenOutput)) {
    consoleOutput = givenOutput;
    SetStdHandle(STD_OUTPUT_HANDLE, givenOutput);
  } else {
    consoleOutput = OpenConsoleDevice("CONOUT$");
    if (IsUsable(consoleOutput)) SetStdHandle(STD_OUTPUT_HANDLE, consoleOutput);
  }
  if (IsRedirected(givenError)) {
    SetStdHandle(STD_ERROR_HANDLE, givenError);
  } else if (IsUsable(consoleOutput) && !IsRedirected(consoleOutput)) {
    SetStdHandle(STD_ERROR_HANDLE, consoleOutput);
  }

  SetConsoleCtrlHandler(CloseHandler, TRUE);
  if (!title.empty()) SetConsoleTitleText(title);
}

void UseGivenConsole() {
  consoleInput = GetStdHandle(STD_INPUT_HANDLE);
  consoleOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  SetConsoleCtrlHandler(CloseHandler, TRUE);
}

void SetConsoleTitleText(std::string_view title) { SetConsoleTitleA(std::string(title).c_str()); }

void SetColour(int32_t foreground, int32_t background) {
  if (foreground < 0 || foreground >= 16 || background < 0 || background >= 16) return;
  SetConsoleTextAttribute(OutputHandle(), static_cast<WORD>(foreground + 16 * background));
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  WriteOut(line, true);
}

void Print(std::string_view text) { WriteOut(std::string(text), false); }

std::string ReadLine() {
  HANDLE input = InputHandle();
  if (!IsUsable(input)) return {};
  return IsConsole(input) ? ReadConsoleLine(input) : ReadStreamLine(input);
}

std::string ReadKey() {
  HANDLE input = InputHandle();
  if (!IsUsable(input)) return {};
  return IsConsole(input) ? ReadConsoleKey(input) : ReadStreamKey(input);
}

void CloseConsole() { FreeConsole(); }
