/*
 * Turns a path into checked settings or one message that begins with the path. The file is read
 * whole, then parsed, then the iperf program it names is looked up; each stage runs only if the
 * one before it succeeded.
 */
#include "test_server/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_server/sender_process.h"

namespace {

// Far above any real settings file; a larger one is a mistake.
constexpr off_t kLargestFile = 1 << 20;

bool ReadRegularFile(const std::string& path, std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Kind and size are checked on the open descriptor, so they belong to the very file that is read
  // below, even if the path is replaced meanwhile.
  bool good = fstat(fd, &info) == 0;
  if (!good) {
    error = std::string("cannot read: ") + std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    error = "is a directory, not a settings file";
    good = false;
  } else if (!S_ISREG(info.st_mode)) {
    error = "is not a regular file";
    good = false;
  } else if (info.st_size > kLargestFile) {
    error = "is larger than 1 MiB";
    good = false;
  }
  char buffer[8192];
  while (good) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    // A signal can interrupt the read before any byte has come; that is no failure, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot read: ") + std::strerror(errno);
      good = false;
    } else if (got == 0) {
      break;
    } else {
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return good;
}

}  // namespace

std::variant<ServerSettings, std::string> LoadServerSettings(const std::string& path) {
  std::string text;
  std::string error;
  if (!ReadRegularFile(path, text, error)) return path + ": " + error;
  auto parsed = ParseServerSettings(text);
  if (auto* bad = std::get_if<SettingsError>(&parsed)) {
    return path + ": " + DescribeSettingsError(*bad);
  }
  ServerSettings settings = std::get<ServerSettings>(std::move(parsed));
  // Found now, not at the first customer's test.
  if (FindProgram(settings.iperf, error).empty()) {
    auto line = settings.lineOf.find("iperf");
    return path + ": " +
           DescribeSettingsError({line == settings.lineOf.end() ? 0 : line->second, "iperf",
                                  settings.iperf + ": " + error});
  }
  return settings;
}
