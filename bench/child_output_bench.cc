// Throughput of CaptureOutput and ReadChildLine on a child's output, for
// bench/run_all.py.
//
//   child_output_bench HELPER ARGUMENT BYTES [ROUNDS]
//
// HELPER is tests/child_helper, ARGUMENT its "repeat:N:TEXT" action and
// BYTES the size of what that prints. Each function reads the whole output
// ROUNDS times (default 5); the best round counts, timed from the start of
// the child to the last byte read. Prints one line per function:
//   "<name> bytes N seconds S MBps R"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// CaptureOutput gives each line back with a CR in place of its LF, so the
// size is the same as the child's output.
size_t CaptureOnce(const std::string& helper, const std::string& argument) {
  return CaptureOutput(helper, argument).size();
}

// The relay's loop: lines until the child has ended and all is read; each
// line counted with the LF it lost. The output has no empty lines, so an
// empty one is the end of the output, as the relay takes it.
size_t ReadLinesOnce(const std::string& helper, const std::string& argument) {
  LaunchResult launch = LaunchProgram(helper, argument, "", LaunchKeep | LaunchReadOutput);
  if (!launch.child) return 0;
  size_t bytes = 0;
  while (ChildIsActive(launch.child)) {
    std::string line = ReadChildLine(launch.child);
    if (!line.empty()) bytes += line.size() + 1;
  }
  ReleaseChild(launch.child);
  return bytes;
}

bool Measure(const char* name, size_t (*readAll)(const std::string&, const std::string&),
             const std::string& helper, const std::string& argument, size_t expected, int rounds) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    size_t bytes = readAll(helper, argument);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes != expected) {
      std::fprintf(stderr, "%s read %zu bytes, expected %zu\n", name, bytes, expected);
      return false;
    }
    if (round == 0 || seconds < best) best = seconds;
  }
  std::printf("%s bytes %zu seconds %.4f MBps %.1f\n", name, expected, best,
              static_cast<double>(expected) / best / 1e6);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HELPER repeat:N:TEXT BYTES [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string helper = argv[1];
  const std::string argument = argv[2];
  const size_t expected = std::strtoull(argv[3], nullptr, 10);
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  if (!Measure("capture_output", CaptureOnce, helper, argument, expected, rounds)) return 1;
  if (!Measure("read_child_line", ReadLinesOnce, helper, argument, expected, rounds)) return 1;
  return 0;
}
