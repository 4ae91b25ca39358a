#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "common/child_output.h"
#include "common/command_line.h"
#include "common/process.h"
#include "common/process_backend.h"
#include "common/spawn_posix.h"
#include "common/text_rules.h"

struct ChildProcess {
  pid_t pid = -1;
  int outputFd = -1;  // read end of the output pipe, -1 without one
  bool ended = false;
  std::string buffered;  // read from the pipe but not yet handed out
};

namespace {

std::atomic<bool> pipeFailsForTests{false};

void WaitForExit(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool HasEnded(ChildProcess* child) {
  if (!child->ended) {
    int status;
    pid_t result = waitpid(child->pid, &status, WNOHANG);
    if (result == child->pid || (result < 0 && errno == ECHILD)) child->ended = true;
  }
  return child->ended;
}

}  // namespace

void SetOutputPipeFailureForTests(bool fail) { pipeFailsForTests = fail; }

LaunchResult LaunchProgram(std::string_view program, std::string_view arguments,
                           std::string_view workingDirectory, uint32_t flags) {
  // The program text is one path, whatever it holds (a '"' is legal in a
  // Linux path); only the argument text is split by the command-line rules.
  if (program.empty()) return {};
  std::vector<std::string> argv = {std::string(program)};
  for (std::string& argument : SplitCommandLineArguments(arguments)) {
    argv.push_back(std::move(argument));
  }
  std::string executable = ResolveProgram(argv[0]);
  if (executable.empty()) return {};

  const bool keep = flags & LaunchKeep;
  const bool wantPipe = keep && (flags & LaunchReadOutput);
  int pipeFds[2] = {-1, -1};
  // Without a pipe the program is started as it is; the read end never
  // reaches the child.
  if (wantPipe && (pipeFailsForTests.load() || pipe2(pipeFds, O_CLOEXEC) != 0)) {
    pipeFds[0] = pipeFds[1] = -1;
  }

  SpawnRequest request;
  request.executable = executable;
  request.arguments = argv;
  request.workingDirectory = workingDirectory;
  request.stdio = (flags & LaunchHidden) && pipeFds[1] < 0 ? ChildStdio::Null : ChildStdio::Inherit;
  request.stdoutFd = pipeFds[1];
  request.detach = !keep && !(flags & LaunchWait);

  pid_t pid = SpawnProgram(request);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (pid < 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return {};
  }

  if (flags & LaunchWait) WaitForExit(pid);
  if (!keep) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return {true, nullptr};
  }
  auto* child = new ChildProcess;
  child->pid = pid;
  child->outputFd = pipeFds[0];
  child->ended = flags & LaunchWait;
  RegisterChild(child);
  return {true, child};
}

std::string& BufferedOutput(ChildProcess* child) { return child->buffered; }

bool HasOutputPipe(ChildProcess* child) { return child->outputFd >= 0; }

bool FillBuffer(ChildProcess* child) {
  char chunk[4096];
  while (true) {
    ssize_t got = read(child->outputFd, chunk, sizeof chunk);
    if (got > 0) {
      child->buffered.append(chunk, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

void WaitForChildEnd(ChildProcess* child) {
  if (!child->ended) WaitForExit(child->pid);
  child->ended = true;
}

void WaitForOutputOrEnd(ChildProcess* child, int milliseconds) {
  if (child->outputFd >= 0) {
    struct pollfd ready = {child->outputFd, POLLIN, 0};
    poll(&ready, 1, milliseconds);
  } else {
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
  }
}

void DestroyChild(ChildProcess* child) {
  if (child->outputFd >= 0) close(child->outputFd);
  delete child;
}

void ConvertCapturedText(std::string&) {}

uint32_t PendingOutputBytes(ChildProcess* child) {
  if (!child || child->outputFd < 0) return 0;
  int available = 0;
  if (ioctl(child->outputFd, FIONREAD, &available) != 0 || available < 0) available = 0;
  return static_cast<uint32_t>(child->buffered.size() + static_cast<size_t>(available));
}

bool ChildIsActive(ChildProcess* child) {
  if (!child) return false;
  if (!HasEnded(child)) return true;
  return PendingOutputBytes(child) > 0;
}

int64_t ChildProcessId(ChildProcess* child) { return child ? child->pid : -1; }

namespace {

// An ended process that nobody has reaped yet is no longer running.
bool IsZombie(const std::string& base) {
  char stat[512];
  int fd = open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ssize_t got = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (got <= 0) return true;
  std::string_view text(stat, static_cast<size_t>(got));
  size_t paren = text.rfind(')');
  return paren == std::string_view::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' ||
         text[paren + 2] == 'X';
}

// Image base name of a running process: its executable's file name, or the
// kernel's short name when the executable link cannot be read.
std::string ImageNameOf(const std::string& pidText) {
  char target[4096];
  std::string base = "/proc/" + pidText;
  if (IsZombie(base)) return {};
  ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  std::string path;
  if (length > 0) {
    path.assign(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted))
      path.resize(path.size() - deleted.size());
  } else {
    int fd = open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t got = read(fd, target, sizeof target - 1);
    close(fd);
    if (got <= 0) return {};
    path.assign(target, static_cast<size_t>(got));
    if (!path.empty() && path.back() == '\n') path.pop_back();
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Real user id of a process, from its status; -1 when it cannot be read.
int64_t OwnerOf(const std::string& pidText) {
  std::ifstream status("/proc/" + pidText + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) return std::strtoll(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

// Process ids in ascending order, standing for the snapshot's order.
std::vector<uint32_t> ProcessIds() {
  std::vector<uint32_t> ids;
  DIR* proc = opendir("/proc");
  if (!proc) return ids;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    ids.push_back(static_cast<uint32_t>(strtoul(name, nullptr, 10)));
  }
  closedir(proc);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Only this user's processes count: another user's of the same name is
// none of ours to end, and must not shield ours either.
bool IsOursAndNamed(uint32_t id, const std::string& upperName) {
  const std::string pidText = std::to_string(id);
  return OwnerOf(pidText) == static_cast<int64_t>(getuid()) &&
         ToUpperAscii(ImageNameOf(pidText)) == upperName;
}

int OpenProcessDescriptor(uint32_t id) {
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
}

}  // namespace

uint32_t FindProcessByImageName(std::string_view imageName) {
  const std::string wanted = ToUpperAscii(imageName);
  for (uint32_t id : ProcessIds()) {
    if (IsOursAndNamed(id, wanted)) return id;
  }
  return 0;
}

bool EndProcessById(uint32_t processId) {
  if (processId == 0) return false;
  return kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}

void EndProcessByImageName(std::string_view imageName) {
  const std::string wanted = ToUpperAscii(imageName);
  for (uint32_t id : ProcessIds()) {
    // The descriptor is taken before the name is read: if the id is reused
    // meanwhile, the name read is the new process's and the signal goes to
    // the process the descriptor holds, never to a stranger by its id.
    int process = OpenProcessDescriptor(id);
    if (process < 0) continue;
    bool ended = IsOursAndNamed(id, wanted) &&
                 syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0;
    close(process);
    // One that cannot be ended is passed over for the next.
    if (ended) return;
  }
}
