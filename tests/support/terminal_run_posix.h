// Test support: runs a program on a pseudo-terminal or on pipes, feeds its
// input and collects every byte it writes.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct InputStep {
  InputStep(int delay, std::string typed, std::string after = {})
      : delayMs(delay), bytes(std::move(typed)), afterOutput(std::move(after)) {}
  int delayMs;        // pause before this input is written
  std::string bytes;  // what the "user" types
  std::string
      afterOutput;  // when set: written only once this text appears after the previous input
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

/// When the output byte at `offset` had arrived, in ms since the start; -1
/// when it never did.
long ArrivalMs(const RunResult& result, size_t offset);

struct RunOptions {
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // extra NAME=VALUE entries
  std::string workingDirectory;          // empty: the test's own
  std::vector<InputStep> input;
  bool closeInputAfterSteps = false;  // end of input once the steps are written
  int timeoutMs = 60000;
  int hangUpAfterMs = -1;  // >= 0: close the terminal this long after the start
  // When set: close the terminal once this holds for the output so far and
  // hangUpSettleMs more have passed.
  std::function<bool(const std::string&)> hangUpWhen;
  int hangUpSettleMs = 0;
  // On a terminal: after the end, read on for up to this long what the
  // program's children still write, until nobody holds the terminal.
  int drainAfterExitMs = 0;
};

/// On a raw pseudo-terminal: standard input, output and error are the terminal.
RunResult RunOnTerminal(const RunOptions& options);

/// On pipes: standard output and error into one pipe, input from another.
RunResult RunOnPipes(const RunOptions& options);
