/*
 * Starts programs with fork and exec, and finds their files by name. SpawnProgram builds argv and
 * forks; in the child, ExecChild sets signals, standard handles and directory before the exec. A
 * failure travels back as an errno value through a pipe, which the parent reads until a successful
 * exec closes it. ResolveProgram turns a name into a path, with FindOnSearchPath as its last
 * resort; SpawnProgram does no such search itself and expects the path already resolved.
 */
#include "common/spawn_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/system.h"

extern char** environ;

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Runs in the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(const SpawnRequest& request, char* const* argv, int errorPipe) {
  // Blocked and ignored signals survive an exec, so without these resets the new program would
  // inherit the caller's mask and could miss SIGPIPE or SIGHUP.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGHUP, SIG_DFL);

  if (request.stdio == ChildStdio::Null) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
  }
  // Comes after the /dev/null step so that a given descriptor wins for standard output.
  if (request.stdoutFd >= 0) dup2(request.stdoutFd, 1);
  if (!request.workingDirectory.empty() && chdir(request.workingDirectory.c_str()) != 0) {
    int error = errno;
    (void)!write(errorPipe, &error, sizeof error);
    _exit(127);
  }
  if (request.executableFd >= 0) {
    // Only in this child: the caller's descriptor stays close-on-exec.
    if (request.executableFdStaysOpen) fcntl(request.executableFd, F_SETFD, 0);
    fexecve(request.executableFd, argv, environ);
  } else {
    execve(request.executable.c_str(), argv, environ);
  }
  int error = errno;
  (void)!write(errorPipe, &error, sizeof error);
  _exit(127);
}

}  // namespace

pid_t SpawnProgram(const SpawnRequest& request) {
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers borrow the strings of the request.
  std::vector<char*> argv;
  for (const std::string& argument : request.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The exec result comes back through a close-on-exec pipe: EOF means the
  // exec succeeded, an errno value means it failed.
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return -1;

  pid_t pid = fork();
  if (pid < 0) {
    close(errorPipe[0]);
    close(errorPipe[1]);
    return -1;
  }
  if (pid == 0) {
    close(errorPipe[0]);
    if (request.detach) {
      // A middle process that ends at once, so the program is adopted by
      // init and never lingers as a zombie of ours.
      pid_t grandchild = fork();
      if (grandchild < 0) {
        int error = errno;
        (void)!write(errorPipe[1], &error, sizeof error);
        _exit(127);
      }
      if (grandchild > 0) _exit(0);
    }
    ExecChild(request, argv.data(), errorPipe[1]);
  }

  // Without this the parent's own write end would keep the pipe open and the read below would
  // never see EOF.
  close(errorPipe[1]);
  int childError = 0;
  ssize_t got;
  do {
    got = read(errorPipe[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  close(errorPipe[0]);

  if (request.detach) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // An errno value arrived, so the child is ending and is reaped here; for a detached start the
  // middle process was reaped above.
  if (got > 0) {
    if (!request.detach) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return -1;
  }
  return request.detach ? 0 : pid;
}

std::string FindOnSearchPath(const std::string& name) {
  std::string searchPath = EnvironmentValue("PATH");
  size_t start = 0;
  while (start < searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string candidate = searchPath.substr(start, end - start) + "/" + name;
    // An empty PATH entry is skipped: in "/usr/bin::/bin" the middle one has end equal to start.
    if (end > start && IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

std::string ResolveProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) {
    std::string path = name;
    if (path.front() != '/') {
      std::string current = QueryCurrentDirectory();
      if (current.empty()) return {};
      path = current + "/" + path;
    }
    return IsExecutableFile(path) ? path : std::string();
  }
  // The size test drops failed queries: an unknown program directory is "" and an unknown current
  // directory becomes just "/".
  for (const std::string& directory : {OwnProgramDirectory(), QueryCurrentDirectory() + "/"}) {
    if (directory.size() > 1 && IsExecutableFile(directory + name)) return directory + name;
  }
  return FindOnSearchPath(name);
}
