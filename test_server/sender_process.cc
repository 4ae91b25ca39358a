#include "test_server/sender_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace {

constexpr std::chrono::seconds kGraceBeforeKill(2);

int OpenProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// posix_spawn's objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::unique_ptr<SenderProcess> SenderProcess::Start(boost::asio::io_context& io,
                                                    const std::vector<std::string>& argv,
                                                    EndHandler onEnd, std::string& error) {
  if (argv.empty()) {
    error = "no program";
    return nullptr;
  }
  SpawnSetup setup;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  }
  // The sockets of this server are not the sender's: without this it would
  // hold the listener and the clients' connections for its whole run.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, arguments[0], &setup.actions, &setup.attributes,
                                   arguments.data(), environ);
  if (spawned != 0) {
    error = std::strerror(spawned);
    return nullptr;
  }
  // The child is not reaped before its descriptor is open (nothing else in
  // this process waits for children), so the id cannot name another process.
  const int pidfd = OpenProcessDescriptor(pid);
  if (pidfd < 0) {
    error = std::string("pidfd_open: ") + std::strerror(errno);
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<SenderProcess> process(new SenderProcess(io, pid, pidfd, std::move(onEnd)));
  process->WaitForEnd();
  return process;
}

SenderProcess::SenderProcess(boost::asio::io_context& io, pid_t pid, int pidfd, EndHandler onEnd)
    : pid_(pid), pidfd_(io, pidfd), killTimer_(io), onEnd_(std::move(onEnd)) {}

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
  killTimer_.cancel();
  boost::system::error_code ignored;
  pidfd_.close(ignored);
  if (onEnd_) {
    EndHandler onEnd = std::move(onEnd_);
    onEnd(status);  // may destroy this object
  }
}

void SenderProcess::SignalGroup(int signal) {
  // The group's leader is not reaped yet, so its id still names this group.
  if (!reaped_) kill(-pid_, signal);
}

void SenderProcess::Terminate() {
  if (reaped_ || terminating_) return;
  terminating_ = true;
  SignalGroup(SIGTERM);
  killTimer_.expires_after(kGraceBeforeKill);
  std::shared_ptr<bool> alive = alive_;
  killTimer_.async_wait([this, alive](const boost::system::error_code& error) {
    if (!*alive || error) return;
    SignalGroup(SIGKILL);
  });
}
