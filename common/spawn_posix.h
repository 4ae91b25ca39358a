// fork/exec with the launch rules of the POSIX backend; shared by the
// process and verified-launch units. Linux only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class ChildStdio {
  Inherit,  // the caller's standard handles (a console program shares the console)
  Null,     // standard input, output and error on /dev/null ("no console")
};

struct SpawnRequest {
  std::string executable;              // resolved path; ignored when executableFd >= 0
  int executableFd = -1;               // start this open file (fexecve) instead
  bool executableFdStaysOpen = false;  // the program is a "#!" script: its interpreter
                                       // reads it through /dev/fd, after the exec
  std::vector<std::string> arguments;  // argv, program name first
  std::string workingDirectory;        // empty: the caller's
  ChildStdio stdio = ChildStdio::Inherit;
  int stdoutFd = -1;    // when >= 0: the child's standard output
  bool detach = false;  // true: nobody waits; reaped at once through a middle process
};

/// Starts the program; its process id (0 for a detached start) or -1 when
/// it could not be executed. The exec result is known before this returns.
pid_t SpawnProgram(const SpawnRequest& request);

/// Finds a program text the way a command line is searched: a name with a
/// slash is taken as it is (made absolute against the current directory);
/// a bare name is looked for in the running program's directory, the
/// current directory, then PATH. Empty when nothing executable is found.
std::string ResolveProgram(const std::string& name);
