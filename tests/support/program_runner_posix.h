// Test support: the one way the tests start a program. Its output goes
// through pipes or a raw pseudo-terminal (RunOptions::output); either run
// it to its end with typed input (RunProgram), or start it in the
// background and watch it (RunningProgram). RunCommand runs a set-up
// command such as "ip netns add".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

enum class OutputTo {
  Pipe,      // standard output and error into one pipe, input from another
  Terminal,  // standard input, output and error are one raw pseudo-terminal
};

/// What the "user" types, and when.
struct InputStep {
  InputStep(int delay, std::string typed, std::string after = {})
      : delayMs(delay), bytes(std::move(typed)), afterOutput(std::move(after)) {}
  InputStep(std::function<bool(const std::string&)> ready, std::string typed)
      : delayMs(0), bytes(std::move(typed)), readyWhen(std::move(ready)) {}
  int delayMs;        // pause before this input is written, once it is due
  std::string bytes;  // what is typed
  // When set: due only once this text appears after the previous input.
  std::string afterOutput;
  // When set: due only once this holds for the output since the previous
  // input (for instance: the prompt and the report's last line are shown).
  std::function<bool(const std::string&)> readyWhen;
};

using Environment = std::map<std::string, std::string>;

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in the program's PATH
  // Set on top of the test's own environment, or alone when
  // inheritEnvironment is false.
  Environment environment;
  bool inheritEnvironment = true;
  std::string workingDirectory;  // empty: the test's own
  OutputTo output = OutputTo::Pipe;

  // RunProgram only:
  std::vector<InputStep> input;
  // End of input once the steps are written (at once when there are none);
  // on pipes only.
  bool closeInputAfterSteps = false;
  int timeoutMs = 60000;   // then the program is killed
  int hangUpAfterMs = -1;  // >= 0: SIGHUP this long after the start
  // When set: SIGHUP once this holds for the output so far and
  // hangUpSettleMs more have passed.
  std::function<bool(const std::string&)> hangUpWhen;
  int hangUpSettleMs = 0;
  // On a terminal: after the end, read on for up to this long what the
  // program's children still write, until nobody holds the terminal.
  int drainAfterExitMs = 0;
};

struct RunResult {
  std::string output;
  int exitCode = -1;   // when the program exited
  int termSignal = 0;  // when a signal ended it
  bool timedOut = false;
  bool hungUp = false;  // the hang-up was sent
  long elapsedMs = 0;   // from the start until the program had ended
  // After each read: the time since the start (ms) and the output's length.
  std::vector<std::pair<long, size_t>> arrivals;
};

/// Runs the program to its end (or the time-out), typing `input` as it
/// becomes due, and collects every byte it writes.
RunResult RunProgram(const RunOptions& options);

/// When the output byte at `offset` had arrived, in ms since the start; -1
/// when it never did.
long ArrivalMs(const RunResult& result, size_t offset);

/// A program started in the background (its own process group), its output
/// collected by a thread of the test; standard input is /dev/null. The
/// input, time-out and hang-up options do not apply.
class RunningProgram {
 public:
  explicit RunningProgram(const RunOptions& options);
  ~RunningProgram();  // kills the program and its group if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// Everything collected so far.
  std::string Output();
  /// Waits until the output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  /// Waits for the end and the last output; the exit status as waitpid
  /// gives it, or -1 when the program was still running at the limit.
  int WaitForExit(std::chrono::milliseconds limit);
  /// Ends the program the way an operator does (TERM) and waits for it up
  /// to `limit`; past that, kills it and what it started.
  void Terminate(std::chrono::milliseconds limit);
  void Kill();

 private:
  void Collect();

  pid_t pid_ = -1;
  int outputFd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::mutex mutex_;
  std::string output_;
  std::atomic<bool> outputEnded_{false};
  std::thread collector_;
};

/// The port of a server that announces itself with a first line
/// "listening on `host`:PORT" (the scripted servers) or a JSON event with
/// "listen":"`host`:PORT" (the operator's test server); 0 when that line
/// did not come within `limit`.
uint16_t AnnouncedPort(RunningProgram& server, const std::string& host,
                       std::chrono::milliseconds limit);

/// Runs a command with the test's environment to its end; its exit code,
/// or -1 when it could not run, was ended by a signal or ran past the limit
/// (then it is killed). Its output goes to the test's own standard error.
int RunCommand(const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

/// An environment of nothing but these (no proxy variables reach wget),
/// for RunOptions with inheritEnvironment false.
Environment BaseEnvironment(const std::string& path);

}  // namespace testsupport
