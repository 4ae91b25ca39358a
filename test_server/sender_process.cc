#include "test_server/sender_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr int kResetSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD};

// iperf's last lines (its report) fit many times over; older lines go.
constexpr size_t kKeptOutput = 16384;

int OpenProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Signals blocked for the life of this object, so no handler of the
// server runs in a child between fork and exec.
struct BlockedSignals {
  sigset_t before;
  BlockedSignals() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
  }
  ~BlockedSignals() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

// In the child, between fork and exec: only async-signal-safe calls.
// Reports a failure as its errno on `report` and ends.
[[noreturn]] void BecomeSender(pid_t server, const char* program, char* const* argv, int output,
                               int report) {
  // A process group of its own, so a signal reaches iperf and anything it
  // started; and SIGKILL when the server dies, however it dies.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != server) _exit(127);  // the server died before prctl
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal : kResetSignals) sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    const int error = errno;
    (void)!write(report, &error, sizeof(error));
    _exit(127);
  }
  for (int fd : {0, 1, 2}) dup2(fd == 1 ? output : null, fd);
  // The sockets of this server are not the sender's: without this it would
  // hold the listener and the clients' connections for its whole run. The
  // report pipe closes at exec by itself.
  const int keep = report;
  if (keep > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
  syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
  execve(program, argv, environ);
  const int error = errno;
  (void)!write(report, &error, sizeof(error));
  _exit(127);
}

}  // namespace

std::string FindProgram(const std::string& program, std::string& error) {
  auto runnable = [](const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) {
    error = "no program";
    return "";
  }
  if (program.find('/') != std::string::npos) {
    if (runnable(program)) return program;
    struct stat info {};
    error = stat(program.c_str(), &info) != 0 ? std::strerror(errno)
            : !S_ISREG(info.st_mode)          ? "not a regular file"
                                              : "not executable";
    return "";
  }
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= directories.size()) {
    size_t end = directories.find(':', at);
    if (end == std::string::npos) end = directories.size();
    // An empty entry is the current directory.
    const std::string candidate =
        (end > at ? directories.substr(at, end - at) : std::string(".")) + "/" + program;
    if (runnable(candidate)) return candidate;
    at = end + 1;
  }
  error = "not found in PATH";
  return "";
}

std::unique_ptr<SenderProcess> SenderProcess::Start(boost::asio::io_context& io,
                                                    const std::vector<std::string>& argv,
                                                    EndHandler onEnd, std::string& error) {
  if (argv.empty()) {
    error = "no program";
    return nullptr;
  }
  const std::string program = FindProgram(argv[0], error);
  if (program.empty()) return nullptr;
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  // The child's standard output: read here without blocking the loop.
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  fcntl(output[0], F_SETFL, O_NONBLOCK);
  // The child reports a failed exec here; the pipe closes at a good one.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(output[0]);
    close(output[1]);
    return nullptr;
  }
  const pid_t server = getpid();
  pid_t pid;
  {
    BlockedSignals blocked;
    pid = fork();
    if (pid == 0) BecomeSender(server, program.c_str(), arguments.data(), output[1], report[1]);
  }
  close(report[1]);
  close(output[1]);
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(output[0]);
    return nullptr;
  }
  // Set here too, so a signal to the group cannot come before the child
  // has made it.
  setpgid(pid, pid);
  int childError = 0;
  ssize_t got;
  do {
    got = read(report[0], &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    error = std::strerror(childError);
    close(output[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  // The child is not reaped before its descriptor is open (nothing else in
  // this process waits for children), so the id cannot name another process.
  const int pidfd = OpenProcessDescriptor(pid);
  if (pidfd < 0) {
    error = std::string("pidfd_open: ") + std::strerror(errno);
    close(output[0]);
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<SenderProcess> process(
      new SenderProcess(io, pid, pidfd, output[0], std::move(onEnd)));
  process->WaitForEnd();
  process->ReadOutput();
  return process;
}

SenderProcess::SenderProcess(boost::asio::io_context& io, pid_t pid, int pidfd, int output,
                             EndHandler onEnd)
    : pid_(pid), pidfd_(io, pidfd), outputPipe_(io, output), onEnd_(std::move(onEnd)) {}

void SenderProcess::ReadOutput() {
  std::shared_ptr<bool> alive = alive_;
  outputPipe_.async_read_some(boost::asio::buffer(chunk_),
                              [this, alive](const boost::system::error_code& error, size_t got) {
                                if (!*alive || error)
                                  return;  // the end of the output, or the pipe closed
                                Keep(chunk_, got);
                                ReadOutput();
                              });
}

void SenderProcess::Keep(const char* bytes, size_t size) {
  output_.append(bytes, size);
  if (output_.size() > kKeptOutput) output_.erase(0, output_.size() - kKeptOutput);
}

void SenderProcess::DrainOutput() {
  // The process has ended: what it wrote is in the pipe now, unless a
  // child of its own still holds the pipe (then what is there now).
  if (!outputPipe_.is_open()) return;
  const int fd = outputPipe_.native_handle();
  char buffer[4096];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    Keep(buffer, static_cast<size_t>(got));
  }
  boost::system::error_code ignored;
  outputPipe_.close(ignored);
}

SenderProcess::~SenderProcess() {
  *alive_ = false;
  if (!reaped_) {
    SignalGroup(SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void SenderProcess::WaitForEnd() {
  std::shared_ptr<bool> alive = alive_;
  pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [this, alive](const boost::system::error_code& error) {
                      if (!*alive || error == boost::asio::error::operation_aborted) return;
                      Reap();
                    });
}

void SenderProcess::Reap() {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) {  // readable before the end: look again
    WaitForEnd();
    return;
  }
  reaped_ = true;
  boost::system::error_code ignored;
  pidfd_.close(ignored);
  DrainOutput();
  if (onEnd_) {
    EndHandler onEnd = std::move(onEnd_);
    onEnd(status);  // may destroy this object
  }
}

void SenderProcess::SignalGroup(int signal) {
  // The group's leader is not reaped yet, so its id still names this group.
  if (!reaped_) kill(-pid_, signal);
}
