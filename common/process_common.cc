// The process operations that are the same on both platforms, over the
// platform's record (common/process_backend.h).
#include <algorithm>
#include <list>
#include <mutex>

#include "common/child_output.h"
#include "common/process.h"
#include "common/process_backend.h"

namespace {

std::mutex childrenMutex;
std::list<ChildProcess*>& LiveChildren() {
  static std::list<ChildProcess*> children;
  return children;
}

}  // namespace

void RegisterChild(ChildProcess* child) {
  std::lock_guard<std::mutex> lock(childrenMutex);
  LiveChildren().push_back(child);
}

std::string ReadChildLine(ChildProcess* child) {
  std::string line;
  if (child == nullptr) return line;
  if (!HasOutputPipe(child)) {
    // No pipe: its output ends with the process, so a reader that loops
    // while the child is active waits here instead of spinning.
    WaitForChildEnd(child);
    return line;
  }
  std::string& buffered = BufferedOutput(child);
  while (!TakeBufferedLine(buffered, line)) {
    if (!FillBuffer(child)) {
      line.swap(buffered);
      break;
    }
  }
  DropCarriageReturns(line);
  return line;
}

void ReleaseChild(ChildProcess* child) {
  if (child == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(childrenMutex);
    auto& children = LiveChildren();
    auto found = std::find(children.begin(), children.end(), child);
    // Not ours, or released already: touching it again would free it twice.
    if (found == children.end()) return;
    children.erase(found);
  }
  DestroyChild(child);
}

std::string CaptureOutput(std::string_view program, std::string_view arguments) {
  LaunchResult launch =
      LaunchProgram(program, arguments, "", LaunchHidden | LaunchKeep | LaunchReadOutput);
  if (!launch.child) return {};
  std::string text;
  while (ChildIsActive(launch.child)) {
    if (PendingOutputBytes(launch.child) > 0) {
      text += ReadChildLine(launch.child);
      text += '\r';
    } else {
      // Nothing to read yet: sleep until output arrives or the command ends,
      // a short while at most, instead of spinning.
      WaitForOutputOrEnd(launch.child, 10);
    }
  }
  ReleaseChild(launch.child);
  ConvertCapturedText(text);
  return text;
}
