// common/system.h on Win32: the ANSI calls, so paths and variables stay
// byte strings in the system's ANSI code page.
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <mutex>

#include "common/command_line.h"
#include "common/system.h"

const char kExeSuffix[] = ".exe";
const char kNullDevice[] = "NUL";
const char kPathSeparator = '\\';

namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

// Windows hands the whole command line over; nothing to keep.
void RememberCommandLine(int, char**) {}

std::string FirstCommandLineParameter() { return FirstParameterOfCommandLine(GetCommandLineA()); }

std::string EnvironmentValue(const char* name) {
  std::string value(256, '\0');
  for (;;) {
    DWORD length = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    // 0 is both "not set" and "set to nothing"; either way the text is empty.
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: length is the size needed, zero included
  }
}

// TEMP is per user on Windows: used as it is.
std::string TemporaryDirectory() { return EnvironmentValue("TEMP"); }

std::FILE* CreateFileAnew(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

// Others may read the file meanwhile; an existing one is replaced.
std::FILE* OpenFileForWriting(const std::string& path) { return std::fopen(path.c_str(), "w+b"); }

std::string QueryCurrentDirectory() {
  char buffer[MAX_PATH];
  DWORD length = GetCurrentDirectoryA(MAX_PATH, buffer);
  // A longer path than the buffer holds gives the size it would need.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::string(buffer, length);
}

std::string OwnProgramPath() {
  char buffer[255];
  DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A cut path fills the buffer and, on older systems, has no final zero.
  if (length > sizeof buffer) length = sizeof buffer;
  return std::string(buffer, length);
}

std::string OwnProgramDirectory() {
  std::string path = OwnProgramPath();
  size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

int64_t FileSizeOfPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // Unlike a directory search, the attribute query also answers for a drive root.
  if (path.empty() || !GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -2;
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

void WaitMilliseconds(uint32_t milliseconds) {
  static std::once_flag timerRaised;
  // 1 ms timer steps keep the short polls near their length; kept for the
  // rest of the process.
  std::call_once(timerRaised, [] { timeBeginPeriod(1); });
  Sleep(milliseconds);
}

bool ReadWholeFile(const std::string& path, std::string& contents) {
  FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return false;
    if (got == 0) break;
    text.append(buffer, got);
  }
  contents = std::move(text);
  return true;
}

std::string FindOnSearchPath(const std::string& name) {
  char found[MAX_PATH];
  DWORD length = SearchPathA(nullptr, name.c_str(), nullptr, sizeof found, found, nullptr);
  if (length == 0 || length >= sizeof found) return {};
  return std::string(found, length);
}
