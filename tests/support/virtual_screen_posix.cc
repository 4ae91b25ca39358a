// tests/support/virtual_screen_posix.h.
#include "tests/support/virtual_screen_posix.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <istream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/wait_until.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Checks each PATH directory in turn for an entry this process may execute. Empty PATH entries are
// skipped, and an unset PATH falls back to the two usual directories.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    if (!directory.empty() && access((fs::path(directory) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> MissingScreenTools() {
  std::vector<std::string> missing;
  for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert"}) {
    if (!OnPath(tool)) missing.push_back(tool);
  }
  return missing;
}

VirtualScreen::VirtualScreen(int width, int height) {
  // -displayfd: the server picks a free display and writes its number on
  // standard output once it accepts clients.
  RunOptions options;
  // The 1 after -displayfd is the descriptor for standard output, where the constructor looks for
  // the number. A size of 1024 by 768 becomes "1024x768x24", 24 being the colour depth.
  options.argv = {"Xvfb",      "-displayfd",
                  "1",         "-screen",
                  "0",         std::to_string(width) + "x" + std::to_string(height) + "x24",
                  "-nolisten", "tcp"};
  options.workingDirectory = scratch_.path.string();
  server_ = std::make_unique<RunningProgram>(options);
  if (!server_->started()) return;
  // Wants a whole line of digits: the closing line feed keeps a half-received "12" from being
  // taken as display 1, and the start condition skips digits inside messages.
  static const std::regex displayLine(R"((^|\n)([0-9]+)\n)");
  std::smatch match;
  // Declared outside the lambda because match holds iterators into this string, and they are read
  // after the wait.
  std::string output;
  if (WaitUntil(
          [&] {
            output = server_->Output();
            return std::regex_search(output, match, displayLine);
          },
          std::chrono::seconds(10))) {
    display_ = ":" + match[2].str();
  }
}

// This body runs before the members are destroyed, so the server is told to end while its working
// directory in scratch_ still exists.
VirtualScreen::~VirtualScreen() {
  if (server_) server_->Terminate(std::chrono::seconds(5));
}

// Success means a status of exactly 0. The output is handed over even when the client failed, so
// callers must check the result first.
bool VirtualScreen::RunClient(const std::vector<std::string>& argv, std::string* output) const {
  if (!started()) return false;
  RunOptions options;
  options.argv = argv;
  options.environment = {{"DISPLAY", display_}};
  options.workingDirectory = scratch_.path.string();
  RunningProgram client(options);
  int status = client.WaitForExit(std::chrono::seconds(30));
  if (output != nullptr) *output = client.Output();
  return status == 0;
}

std::string VirtualScreen::WaitForWindow(const std::string& pattern,
                                         std::chrono::milliseconds limit) const {
  std::string found;
  WaitUntil(
      [&] {
        std::string output;
        // xdotool fails while no window matches, which makes the wait try again. On success it
        // prints one id per line and the first is taken; if the limit passes, found is still
        // empty.
        if (!RunClient({"xdotool", "search", "--name", pattern}, &output)) return false;
        std::stringstream ids(output);
        return static_cast<bool>(ids >> found);
      },
      limit);
  return found;
}

bool VirtualScreen::PressKeys(const std::string& window,
                              const std::vector<std::string>& keys) const {
  // The key command names no window, so keys go to whichever has the focus. --sync waits until the
  // focus has really moved; without it the first keys could reach another window.
  if (!RunClient({"xdotool", "windowfocus", "--sync", window})) return false;
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return RunClient(argv);
}

bool VirtualScreen::Capture(const fs::path& png, const std::string& window) const {
  const std::string dump = (scratch_.path / "capture.xwd").string();
  std::vector<std::string> argv = {"xwd", "-silent", "-out", dump};
  if (window.empty()) {
    argv.push_back("-root");
  } else {
    argv.insert(argv.end(), {"-id", window});
  }
  // The conversion runs only after a successful dump, so an older capture.xwd is never converted
  // in place of a failed one.
  return RunClient(argv) && RunClient({"convert", dump, png.string()});
}

namespace {

// The next header field of a PPM file, past white space and "#" comments.
bool NextField(std::istream& in, std::string* field) {
  // Loops because several comment lines may follow each other. From "P6", "# name", "4 2" on
  // separate lines, three calls give P6, 4 and 2.
  for (;;) {
    in >> std::ws;
    if (in.peek() != '#') break;
    std::string comment;
    std::getline(in, comment);
  }
  return static_cast<bool>(in >> *field);
}

}  // namespace

// Lets convert turn whatever format it can read into one simple layout, so only binary PPM is
// parsed here. A failure at any step gives an empty Picture instead of a partly filled one.
Picture ReadPicture(const fs::path& file) {
  ScratchDirectory scratch("lc_picture_");
  const fs::path pixels = scratch.path / "picture.ppm";
  if (RunCommand({"convert", file.string(), "-strip", "-depth", "8", pixels.string()}) != 0) {
    return {};
  }
  // A binary PPM: "P6", width, height, the largest value, one white-space
  // byte, then the pixels.
  std::ifstream in(pixels, std::ios::binary);
  std::string magic, width, height, largest;
  // The fields must be read in this order. A largest value of 255 means one byte per colour
  // component, which the size computed below relies on.
  if (!NextField(in, &magic) || !NextField(in, &width) || !NextField(in, &height) ||
      !NextField(in, &largest) || magic != "P6" || largest != "255") {
    return {};
  }
  // Takes exactly one byte. Skipping white space in general would also swallow leading pixel bytes
  // that happen to be 10 or 32.
  in.get();
  Picture picture;
  picture.width = std::atoi(width.c_str());
  picture.height = std::atoi(height.c_str());
  // atoi gives 0 for text that is not a number, which is refused here too. The upper bound limits
  // the buffer to 16384 x 16384 x 3 = 805306368 bytes.
  if (picture.width <= 0 || picture.height <= 0 || picture.width > 16384 ||
      picture.height > 16384) {
    return {};
  }
  picture.rgb.resize(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3);
  // A file shorter than its header promises makes the read fail.
  if (!in.read(reinterpret_cast<char*>(picture.rgb.data()),
               static_cast<std::streamsize>(picture.rgb.size()))) {
    return {};
  }
  return picture;
}

size_t DistinctColours(const Picture& picture) {
  std::set<unsigned> colours;
  // Adding 2 to i, not subtracting it from the size, keeps an empty picture from wrapping round to
  // a huge bound. Each pixel is packed into one number, yellow (255, 255, 0) becoming 0xFFFF00, so
  // equal colours fall together in the set.
  for (size_t i = 0; i + 2 < picture.rgb.size(); i += 3) {
    colours.insert(static_cast<unsigned>(picture.rgb[i]) << 16 |
                   static_cast<unsigned>(picture.rgb[i + 1]) << 8 | picture.rgb[i + 2]);
  }
  return colours.size();
}

// Counts exact matches only: a pixel blended at the edge of a letter, off by one in any component,
// is not included.
size_t PixelsOfColour(const Picture& picture, int red, int green, int blue) {
  size_t count = 0;
  for (size_t i = 0; i + 2 < picture.rgb.size(); i += 3) {
    if (picture.rgb[i] == red && picture.rgb[i + 1] == green && picture.rgb[i + 2] == blue) {
      ++count;
    }
  }
  return count;
}

}  // namespace testsupport
