#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/system.h"

const char kExeSuffix[] = "";
const char kNullDevice[] = "/dev/null";
const char kPathSeparator = '/';

namespace {

std::string firstParameter;

}  // namespace

void RememberCommandLine(int argc, char** argv) { firstParameter = argc > 1 ? argv[1] : ""; }

std::string FirstCommandLineParameter() { return firstParameter; }

std::string EnvironmentValue(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

std::string TemporaryDirectory() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    std::string value = EnvironmentValue(name);
    if (!value.empty()) return value;
  }
  return "/tmp";
}

std::string QueryCurrentDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

std::string OwnProgramPath() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string OwnProgramDirectory() {
  std::string path = OwnProgramPath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int64_t FileSizeOfPath(const std::string& path) {
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) return -1;
  if (S_ISDIR(info.st_mode)) return -2;
  return static_cast<int64_t>(info.st_size);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

void WaitMilliseconds(uint32_t milliseconds) {
  struct timespec remaining;
  remaining.tv_sec = milliseconds / 1000;
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool ReadWholeFile(const std::string& path, std::string& contents) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream buffer;
  buffer << file.rdbuf();
  contents = buffer.str();
  return true;
}
