#include <errno.h>
#include <fcntl.h>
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

namespace {

// Nobody but this user can put or replace anything in the directory.
bool IsPrivate(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

// A directory other users can write to is shared: they could plant links,
// FIFOs or files of their own under the fixed names the programs use. The
// programs then work in a subdirectory of their own.
std::string PrivateTemporaryDirectory(const std::string& chosen) {
  struct stat info;
  // What names no directory is left as it is: nothing can be made there.
  if (stat(chosen.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || IsPrivate(info)) {
    return chosen;
  }
  const std::string own = chosen + "/linecheck-" + std::to_string(geteuid());
  mkdir(own.c_str(), 0700);
  // Not followed: a link planted under our name is refused like any other
  // thing that is not our own directory.
  if (lstat(own.c_str(), &info) == 0 && IsPrivate(info)) return own;
  std::string fresh = own + "-XXXXXX";
  if (mkdtemp(fresh.data()) != nullptr) return fresh;
  return own;
}

}  // namespace

std::string TemporaryDirectory() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    std::string value = EnvironmentValue(name);
    if (!value.empty()) return PrivateTemporaryDirectory(value);
  }
  return PrivateTemporaryDirectory("/tmp");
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

std::FILE* CreateFileAnew(const std::string& path) {
  // Whatever holds the name (a link, a FIFO, another user's file) goes;
  // the exclusive create then fails rather than open something planted in
  // between.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

std::FILE* OpenFileForWriting(const std::string& path) {
  int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  // Writes to a file block as usual once it is open.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

bool ReadWholeFile(const std::string& path, std::string& contents) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream buffer;
  buffer << file.rdbuf();
  contents = buffer.str();
  return true;
}
