/*
 * Answers what a test left behind by asking the kernel: /proc supplies descriptors, processes and
 * bound UDP ports, and trial binds tell which ports are free. ProcessesUnder takes one snapshot of
 * a directory tree; ProcessesStillUnder repeats it until it is empty or time runs out, and
 * EndProcessesUnder kills what one snapshot shows before waiting the same way. UnwritableDirectory
 * changes the file system when made and undoes that in its destructor, so a test's own clean-up of
 * the directory has to come after it.
 */
#include "tests/support/leftovers_posix.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/wait_until.h"

namespace testsupport {

namespace {

std::string LinkTarget(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Compares whole path components: with root /tmp/a, both /tmp/a and /tmp/a/b match but /tmp/ab
// does not. The root must have no trailing slash. An empty root matches nothing, which keeps
// EndProcessesUnder from reaching every process.
bool IsUnder(const std::string& path, const std::string& root) {
  return !root.empty() && path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> open;
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return open;
  const int own = dirfd(listing);
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int fd = atoi(entry->d_name);
    if (fd == own) continue;
    open[fd] = LinkTarget(std::string("/proc/self/fd/") + entry->d_name);
  }
  closedir(listing);
  return open;
}

std::vector<std::string> ProcessesUnder(const std::string& root) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || entry->d_name == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    // A zombie has neither; it is gone as far as the system's work goes.
    std::string exe = LinkTarget(base + "/exe");
    std::string cwd = LinkTarget(base + "/cwd");
    if (IsUnder(exe, root) || IsUnder(cwd, root)) {
      found.push_back(std::string(entry->d_name) + " " + exe + " (" + cwd + ")");
    }
  }
  closedir(proc);
  return found;
}

void EndProcessesUnder(const std::string& root) {
  for (const std::string& process : ProcessesUnder(root)) {
    kill(static_cast<pid_t>(std::stol(process)), SIGKILL);
  }
  ProcessesStillUnder(root);
}

std::vector<std::string> ProcessesStillUnder(const std::string& root, int limitMs) {
  std::vector<std::string> found;
  WaitUntil(
      [&] {
        found = ProcessesUnder(root);
        return found.empty();
      },
      std::chrono::milliseconds(limitMs));
  return found;
}

bool UdpPortIsFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

bool WaitForUdpPortBound(uint16_t port, int limitMs) {
  char wanted[8];
  // The table shows ports as four upper-case hex digits: 5001 becomes ":1389".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  return WaitUntil(
      [&] {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
          // "  sl  local_address rem_address ...": the local address is the second field.
          size_t colon = line.find(':');
          // In "  12: 00000000:1389 ..." the address starts after the first colon; its eight hex
          // digits put the port's colon at local + 8.
          size_t local = line.find_first_not_of(' ', colon + 1);
          if (local != std::string::npos && line.compare(local + 8, 5, wanted) == 0) return true;
        }
        return false;
      },
      std::chrono::milliseconds(limitMs));
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the return, so the port is not reserved; 0 means failure.
int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

pid_t FindChildProcess(pid_t parent, const std::string& name) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t open = stat.find('(');
    // The name may itself contain parentheses, so its end is the last ')': in "42 (a (b)) S 7" the
    // name is "a (b)" and the parent's id 7 stands four characters after that ')'.
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    std::string comm = stat.substr(open + 1, close - open - 1);
    // After ") " come the state and the parent's id.
    pid_t ppid = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
    // The kernel keeps only 15 characters of a program's command name, so a longer `name` never
    // matches.
    if (comm == name && ppid == parent) {
      found = static_cast<pid_t>(atoi(entry->d_name));
      break;
    }
  }
  closedir(proc);
  return found;
}

UnwritableDirectory::UnwritableDirectory(const std::string& path) : path_(path) {
  if (geteuid() == 0) {
    SetImmutable(true);
    ok_ = immutable_;
  } else {
    ok_ = chmod(path_.c_str(), 0555) == 0;
  }
}

UnwritableDirectory::~UnwritableDirectory() {
  // The flag goes first: while it is set, chmod on the directory fails.
  if (immutable_) SetImmutable(false);
  chmod(path_.c_str(), 0755);
}

void UnwritableDirectory::SetImmutable(bool on) {
  int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes; immutable_ follows
  // only a successful write, so it tells the destructor whether there is something to undo.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
  }
  close(fd);
}

}  // namespace testsupport
