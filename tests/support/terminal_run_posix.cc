/*
 * Runs a program as a child process and returns its output, the way it ended and the time each
 * piece of output arrived. The two entry points differ only in the wiring: one gives the child a
 * pseudo-terminal, the other a pipe for input and a pipe for output. In both, the child goes on to
 * exec while the parent enters one loop that sends input, hangs up, reads and checks for the exit
 * in turn on the calling thread. That loop owns the descriptors it is given and reaps the child,
 * so callers get back plain data.
 */
#include "tests/support/terminal_run_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Runs in the forked child. The directory changes before execv, so a relative argv[0] is resolved
// against workingDirectory; execv does not search PATH. putenv keeps pointers into options, which
// stay valid until the program image is replaced. _exit leaves without running the exit handlers
// or flushing the stdio buffers copied from the test process.
[[noreturn]] void ExecProgram(const RunOptions& options) {
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  for (const std::string& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Feeds input on schedule and drains output until the program has ended
// and its output is read, or the time-out passes.
RunResult Supervise(pid_t pid, int outputFd, int inputFd, const RunOptions& options) {
  RunResult result;
  const long start = NowMs();
  size_t step = 0;
  long nextInputAt = options.input.empty() ? -1 : start + options.input[0].delayMs;
  bool hungUp = false;
  size_t searchFrom = 0;  // awaited texts count only after the previous input
  bool exited = false;
  int status = 0;
  long hangUpAt = options.hangUpAfterMs >= 0 ? start + options.hangUpAfterMs : -1;
  long exitedAt = -1;
  while (true) {
    long now = NowMs();
    if (now - start > options.timeoutMs) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Asked only while no hang-up time is set: a fixed hangUpAfterMs takes precedence, and once
    // the condition has held it is not evaluated again.
    if (hangUpAt < 0 && options.hangUpWhen && options.hangUpWhen(result.output)) {
      hangUpAt = now + options.hangUpSettleMs;
    }
    if (!hungUp && !exited && hangUpAt >= 0 && now >= hangUpAt) {
      hungUp = true;
      result.hungUp = kill(pid, SIGHUP) == 0;
    }
    const bool awaited =
        step < options.input.size() &&
        (options.input[step].afterOutput.empty() ||
         result.output.find(options.input[step].afterOutput, searchFrom) != std::string::npos);
    // While the awaited text is missing, the due time moves along with the clock, so the delay
    // counts from the text's appearance. With delayMs 200 and the text seen 1000 ms into the run,
    // the input goes out at about 1200 ms.
    if (nextInputAt >= 0 && !awaited) nextInputAt = now + options.input[step].delayMs;
    if (nextInputAt >= 0 && now >= nextInputAt && inputFd >= 0) {
      const std::string& bytes = options.input[step].bytes;
      (void)!write(inputFd, bytes.data(), bytes.size());
      searchFrom = result.output.size();
      ++step;
      if (step < options.input.size()) {
        nextInputAt = now + options.input[step].delayMs;
      } else {
        nextInputAt = -1;
        // On a terminal both descriptors are the same one, and closing it would cut off the output
        // as well.
        if (options.closeInputAfterSteps && inputFd != outputFd) {
          close(inputFd);
          inputFd = -1;
        }
      }
    }
    // The 20 ms limit keeps the loop turning while the program is silent, so time-outs, hang-ups
    // and input are at most about that late.
    struct pollfd ready = {outputFd, POLLIN, 0};
    int polled = poll(&ready, 1, 20);
    if (polled > 0) {
      char buffer[4096];
      ssize_t got = read(outputFd, buffer, sizeof buffer);
      if (got > 0) {
        result.output.append(buffer, static_cast<size_t>(got));
        result.arrivals.emplace_back(NowMs() - start, result.output.size());
        // Goes straight back for more, so the exit is looked for only when no data was waiting.
        continue;
      }
      // EOF (pipe) or EIO (terminal with no process left).
      if (exited) break;
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitedAt = NowMs();
    }
    // After the exit, one silent poll ends the run unless the drain period is still going on.
    const bool draining = exited && NowMs() - exitedAt < options.drainAfterExitMs;
    if (exited && polled == 0 && !draining) break;
    if (exited && polled > 0 && !(ready.revents & POLLIN)) break;
  }
  // The breaks inside the loop other than the time-out need exited to be set, so this blocking
  // wait follows a SIGKILL and collects that child.
  if (!exited) waitpid(pid, &status, 0);
  result.elapsedMs = NowMs() - start;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  if (inputFd >= 0 && inputFd != outputFd) close(inputFd);
  close(outputFd);
  return result;
}

}  // namespace

// Each arrival holds the total length after a read, so the first total above offset marks the read
// that brought the byte. With arrivals (5, 10) and (12, 25), offset 9 gives 5, offset 10 gives 12
// and offset 25 gives -1.
long ArrivalMs(const RunResult& result, size_t offset) {
  for (const auto& [ms, length] : result.arrivals) {
    if (offset < length) return ms;
  }
  return -1;
}

RunResult RunOnTerminal(const RunOptions& options) {
  struct termios raw;
  cfmakeraw(&raw);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) return {};
  if (pid == 0) ExecProgram(options);
  return Supervise(pid, master, master, options);
}

RunResult RunOnPipes(const RunOptions& options) {
  int input[2], output[2];
  // dup2 does not copy the close-on-exec flag, so the program keeps only descriptors 0, 1 and 2.
  // If it also held the write end of its own input, it would never see that input end.
  if (pipe2(input, O_CLOEXEC) != 0) return {};
  if (pipe2(output, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    dup2(output[1], 2);
    ExecProgram(options);
  }
  close(input[0]);
  // The parent's copy of the write end has to go, or reading would never reach end of file.
  close(output[1]);
  // Writing input to a program that has already ended would otherwise kill the test process with
  // SIGPIPE; now the write just fails.
  signal(SIGPIPE, SIG_IGN);
  return Supervise(pid, output[0], input[1], options);
}
