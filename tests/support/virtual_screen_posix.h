// Test support: a screen of the test's own (Xvfb) on which the Windows
// programs show their windows under Wine; keys typed into a window
// (xdotool) and pictures taken (xwd, ImageMagick) as a user would see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_runner_posix.h"
#include "tests/support/scratch_directory.h"

namespace testsupport {

/// The programs a screen needs that this machine lacks.
std::vector<std::string> MissingScreenTools();

class VirtualScreen {
 public:
  /// Starts Xvfb on a display nobody uses; see started().
  VirtualScreen(int width, int height);
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  /// Whether the server came up and told its display within 10 s.
  bool started() const { return !display_.empty(); }
  /// ":N", for DISPLAY.
  const std::string& display() const { return display_; }

  /// The id of the first window whose name matches `pattern` (a regular
  /// expression, as xdotool takes it); "" when none showed within `limit`.
  std::string WaitForWindow(const std::string& pattern, std::chrono::milliseconds limit) const;
  /// Gives `window` the keyboard focus and presses `keys` (X key names).
  bool PressKeys(const std::string& window, const std::vector<std::string>& keys) const;
  /// Saves `window` (the whole screen when empty) as a PNG picture.
  bool Capture(const std::filesystem::path& png, const std::string& window = "") const;

 private:
  /// Runs an X client on this display to its end; its output, or nothing
  /// when it failed.
  bool RunClient(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  std::unique_ptr<RunningProgram> server_;
  std::string display_;
  ScratchDirectory scratch_{"lc_screen_"};
};

/// A picture's pixels, 8-bit RGB, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

/// A picture file read through ImageMagick; an empty picture on failure.
Picture ReadPicture(const std::filesystem::path& file);

/// How many different colours the picture holds.
size_t DistinctColours(const Picture& picture);

/// How many pixels have exactly the colour `red`, `green`, `blue`.
size_t PixelsOfColour(const Picture& picture, int red, int green, int blue);

}  // namespace testsupport
