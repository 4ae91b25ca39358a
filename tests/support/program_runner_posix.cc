/*
 * Starts programs on a pseudo-terminal or on pipes and gathers what they print, in two ways that
 * share Start. RunProgram blocks: Supervise feeds the scripted input, reads the output and watches
 * the time limit in one loop, then reaps the program. RunningProgram returns at once: a collector
 * thread appends to output_ under mutex_ while the test's thread waits, signals and reaps. There
 * reaped_ must be set as soon as waitpid succeeds, because the id may then belong to another
 * process. RunCommand and AnnouncedPort are built on these two.
 */
#include "tests/support/program_runner_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/wait_until.h"

namespace testsupport {

namespace {

long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// A started program: its id, where its output is read and where its input
// is written (the same descriptor on a terminal; -1 when it reads nothing).
struct Started {
  pid_t pid = -1;
  int outputFd = -1;
  int inputFd = -1;
};

// In the child: the environment, the working directory, then the program.
[[noreturn]] void ExecProgram(const RunOptions& options) {
  if (!options.inheritEnvironment) clearenv();
  for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  std::vector<char*> argv;
  for (const std::string& part : options.argv) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  // The search for the program uses the PATH set above, and a relative path counts from the new
  // working directory. On failure _exit skips the exit handlers and buffered output copied from
  // the test process.
  execvp(argv[0], argv.data());
  _exit(127);
}

// Starts the program on a terminal or pipes; with `typedInput` false its
// standard input is /dev/null.
Started Start(const RunOptions& options, bool typedInput) {
  Started started;
  if (options.argv.empty()) return started;
  // A write to a pipe whose reader has gone fails instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  if (options.output == OutputTo::Terminal) {
    // Raw: the bytes the program writes arrive unchanged (no LF to CR LF).
    struct termios raw;
    cfmakeraw(&raw);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0) return started;
    if (pid == 0) {
      if (!typedInput) dup2(open("/dev/null", O_RDONLY), 0);
      ExecProgram(options);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    started = {pid, master, typedInput ? master : -1};
    return started;
  }
  int input[2] = {-1, -1};
  int output[2];
  // O_CLOEXEC keeps these descriptors out of the started program; the copies dup2 makes on 0, 1
  // and 2 do not carry the flag. Were the write end of its input inherited, the program would
  // never read end of file.
  if (typedInput && pipe2(input, O_CLOEXEC) != 0) return started;
  if (pipe2(output, O_CLOEXEC) != 0) {
    if (typedInput) close(input[0]), close(input[1]);
    return started;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Own process group: the test can end the program with what it started.
    setpgid(0, 0);
    dup2(typedInput ? input[0] : open("/dev/null", O_RDONLY), 0);
    dup2(output[1], 1);
    dup2(output[1], 2);
    ExecProgram(options);
  }
  if (typedInput) close(input[0]);
  // While the parent held this write end, reading the output could not reach end of file.
  close(output[1]);
  if (pid < 0) {
    if (typedInput) close(input[1]);
    close(output[0]);
    return started;
  }
  started = {pid, output[0], input[1]};
  return started;
}

// Feeds input as it becomes due and drains output until the program has
// ended and its output is read, or the time-out passes.
RunResult Supervise(const Started& started, const RunOptions& options) {
  RunResult result;
  const pid_t pid = started.pid;
  const int outputFd = started.outputFd;
  int inputFd = started.inputFd;
  const long start = NowMs();
  size_t step = 0;
  long nextInputAt = options.input.empty() ? -1 : start + options.input[0].delayMs;
  bool hungUp = false;
  size_t searchFrom = 0;  // awaited output counts only after the previous input
  bool exited = false;
  int status = 0;
  long hangUpAt = options.hangUpAfterMs >= 0 ? start + options.hangUpAfterMs : -1;
  long exitedAt = -1;
  // On a terminal input and output share one descriptor, so closing it here would lose the output.
  if (options.input.empty() && options.closeInputAfterSteps && inputFd != outputFd) {
    close(inputFd);
    inputFd = -1;
  }
  while (true) {
    long now = NowMs();
    if (now - start > options.timeoutMs) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Asked on each pass only until a time is set; a hangUpAfterMs of 0 or more sets one
    // beforehand, so the condition is then never asked.
    if (hangUpAt < 0 && options.hangUpWhen && options.hangUpWhen(result.output)) {
      hangUpAt = now + options.hangUpSettleMs;
    }
    if (!hungUp && !exited && hangUpAt >= 0 && now >= hangUpAt) {
      hungUp = true;
      result.hungUp = kill(pid, SIGHUP) == 0;
    }
    bool awaited = step < options.input.size();
    if (awaited) {
      const InputStep& next = options.input[step];
      if (!next.afterOutput.empty()) {
        awaited = result.output.find(next.afterOutput, searchFrom) != std::string::npos;
      }
      if (awaited && next.readyWhen) awaited = next.readyWhen(result.output.substr(searchFrom));
    }
    // While the condition is unmet the due time keeps moving, so the delay counts from the last
    // pass without it: with a delay of 50 ms and a prompt seen at 300 ms, the input goes out at
    // about 350 ms.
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
        if (options.closeInputAfterSteps && inputFd != outputFd) {
          close(inputFd);
          inputFd = -1;
        }
      }
    }
    struct pollfd ready = {outputFd, POLLIN, 0};
    // The 20 ms limit bounds how late a due input, a hang-up or the time-out is noticed when the
    // program is silent.
    int polled = poll(&ready, 1, 20);
    if (polled > 0) {
      char buffer[4096];
      ssize_t got = read(outputFd, buffer, sizeof buffer);
      if (got > 0) {
        result.output.append(buffer, static_cast<size_t>(got));
        result.arrivals.emplace_back(NowMs() - start, result.output.size());
        // Waiting output is read before the exit check, so the last bytes of an ended program are
        // kept.
        continue;
      }
      // EOF (pipe) or EIO (terminal with no process left).
      if (exited) break;
    }
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitedAt = NowMs();
    }
    // Another process may still hold the output open after the program ended; it is read for
    // drainAfterExitMs more.
    const bool draining = exited && NowMs() - exitedAt < options.drainAfterExitMs;
    if (exited && polled == 0 && !draining) break;
    if (exited && polled > 0 && !(ready.revents & POLLIN)) break;
  }
  if (!exited) waitpid(pid, &status, 0);
  result.elapsedMs = NowMs() - start;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  if (inputFd >= 0 && inputFd != outputFd) close(inputFd);
  close(outputFd);
  return result;
}

}  // namespace

RunResult RunProgram(const RunOptions& options) {
  Started started = Start(options, true);
  if (started.pid < 0) return {};
  return Supervise(started, options);
}

// Each arrival holds the total length after a read. With (10, 5) and (30, 12), offset 4 came at 10
// ms, offset 5 at 30 ms and offset 12 never, which gives -1.
long ArrivalMs(const RunResult& result, size_t offset) {
  for (const auto& [ms, length] : result.arrivals) {
    if (offset < length) return ms;
  }
  return -1;
}

RunningProgram::RunningProgram(const RunOptions& options) {
  Started started = Start(options, false);
  if (started.pid < 0) return;
  pid_ = started.pid;
  outputFd_ = started.outputFd;
  collector_ = std::thread([this] { Collect(); });
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0 && !reaped_) Kill();
  // Makes the collector leave within one 100 ms poll even when a descendant still holds the output
  // open; the descriptor is closed only after the join, as the thread uses it.
  outputEnded_ = true;
  if (collector_.joinable()) collector_.join();
  if (outputFd_ >= 0) close(outputFd_);
}

void RunningProgram::Collect() {
  char buffer[4096];
  while (!outputEnded_) {
    struct pollfd ready = {outputFd_, POLLIN, 0};
    int events = poll(&ready, 1, 100);
    if (events < 0 && errno != EINTR) break;
    if (events <= 0) continue;
    ssize_t got = read(outputFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A pseudo-terminal reports EIO once no process holds its other end.
    if (got <= 0) break;
    // The lock covers the append alone, so Output() never waits for the program to print.
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<size_t>(got));
  }
  outputEnded_ = true;
}

std::string RunningProgram::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool RunningProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, limit);
}

// Returns the raw wait status, not the exit code: exit code 3 gives 768, to be read with
// WEXITSTATUS. -1 means no process or time-out; a second call after the end returns the stored
// status.
int RunningProgram::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const bool ended = WaitUntil(
      [&] {
        if (reaped_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        reaped_ = true;
        status_ = status;
        return true;
      },
      limit);
  if (!ended) return -1;
  // The last bytes: the other end closes with the program (and its
  // children that share it).
  WaitUntil([&] { return outputEnded_.load(); }, std::chrono::seconds(5));
  return status_;
}

void RunningProgram::Terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  if (WaitForExit(limit) == -1) Kill();
}

void RunningProgram::Kill() {
  if (pid_ <= 0 || reaped_) return;
  // The child leads its own group on pipes (setpgid) and on a terminal (forkpty), so this ends
  // what it started too; the second kill covers a child that has not yet made its group.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
}

int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunOptions options;
  options.argv = argv;
  options.closeInputAfterSteps = true;
  options.timeoutMs = static_cast<int>(limit.count());
  RunResult result = RunProgram(options);
  if (!result.output.empty()) fputs(result.output.c_str(), stderr);
  return result.timedOut ? -1 : result.exitCode;
}

Environment BaseEnvironment(const std::string& path) {
  return {{"PATH", path}, {"LANG", "C"}, {"HOME", "/nonexistent"}};
}

uint16_t AnnouncedPort(RunningProgram& server, const std::string& host,
                       std::chrono::milliseconds limit) {
  // "listening on HOST:PORT", or the JSON event {..."listen":"HOST:PORT"...}.
  const std::vector<std::string> markers = {"listening on " + host + ":",
                                            "\"listen\":\"" + host + ":"};
  size_t found = std::string::npos;
  std::string seen;
  if (!WaitUntil(
          [&] {
            seen = server.Output();
            for (const std::string& marker : markers) {
              const size_t at = seen.find(marker);
              // The line must be complete, as its bytes may arrive in pieces: with only "...:80"
              // of "...:8080" read so far, stoi would give 80.
              if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
                found = at + marker.size();
                return true;
              }
            }
            return false;
          },
          limit)) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(seen.substr(found)));
}

}  // namespace testsupport
