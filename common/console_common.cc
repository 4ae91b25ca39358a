// The parts of the console that are the same on both platforms.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/console.h"

namespace {

std::mutex releaseMutex;
// Held for as long as a release runs: a second caller (the main thread on
// its way to exit while the close handler releases) waits until it is done.
std::mutex releaseRunMutex;
std::vector<void (*)()>& ReleaseSteps() {
  static std::vector<void (*)()> steps;
  return steps;
}

}  // namespace

void AddReleaseStep(void (*step)()) {
  std::lock_guard<std::mutex> lock(releaseMutex);
  ReleaseSteps().push_back(step);
}

void RunReleaseSteps() {
  std::lock_guard<std::mutex> running(releaseRunMutex);
  std::vector<void (*)()> steps;
  {
    std::lock_guard<std::mutex> lock(releaseMutex);
    steps.swap(ReleaseSteps());
  }
  // Last added first: a later resource may depend on an earlier one.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

void FatalExit(std::string_view message) {
  SetColour(ColourLightRed, 0);
  std::string line = "\r\n";
  line += message;
  PrintLine(line);
  SetColour(ColourLightGrey, 0);
  ReadLine();
  EndProgram();
}

void EndProgram() {
  RunReleaseSteps();
  std::exit(0);
}
