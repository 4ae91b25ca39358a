// What a Windows customer sees, as pictures: the programs started from the
// unpacked Windows bundle's folder, the way a double-click starts them
// (wine start: no standard handles of a caller), on a screen of the test's
// own with Wine's own windows: the duration dialog, answered with keys, then
// the console with the yellow checks, iperf's report in green (and red
// where the test's own network drops datagrams) and the prompt. The pictures
// land in "pictures/" of the test's working directory; docs/ holds copies.
//
// LINECHECK_WINDOWS_PROGRAMS names a folder of other Windows programs to run
// in the bundle's place (another bundle's folder, say).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/build_paths_posix.h"
#include "tests/support/files.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/virtual_screen_posix.h"
#include "tests/support/wait_until.h"
#include "tests/support/windows_bundle_posix.h"
#include "tests/support/wine_line_fixture_posix.h"

using namespace testsupport;

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

const char kPrompt[] = "Press Y to test again, N to exit.";
// Wine's console draws the console colours in these.
struct Rgb {
  int red, green, blue;
};
constexpr Rgb kYellow = {255, 255, 0};
constexpr Rgb kLightGreen = {0, 255, 0};
constexpr Rgb kLightRed = {255, 0, 0};

size_t PixelsOf(const Picture& picture, Rgb colour) {
  return PixelsOfColour(picture, colour.red, colour.green, colour.blue);
}

struct ReportColours {
  size_t green = 0, red = 0;
};

// The colours iperf's interval and summary lines in a console text are to
// be drawn in: green without lost datagrams ("0/70 (0%)"), red with.
ReportColours ReportColoursOf(const std::string& text) {
  static const std::regex report(
      R"(^\[ *[0-9]+\] +[0-9.]+- *[0-9.]+ sec .* ([0-9]+)/ *[0-9]+ +\()");
  ReportColours colours;
  std::stringstream lines(text);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, report)) ++(match[1] == "0" ? colours.green : colours.red);
  }
  return colours;
}

// What a customer's Windows has and a fresh prefix lacks: its own font for
// the dialog's Chinese characters (a link from the dialog font to a Chinese
// one, as Windows links its fonts), window frames (this screen has no
// window manager, so Wine draws them itself) and a console window tall
// enough for a whole test.
const char kCustomersWindows[] =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]"
    "\r\n"
    // "wqy-microhei.ttc,WenQuanYi Micro Hei", a list of one.
    "\"Tahoma\"=hex(7):77,71,79,2d,6d,69,63,72,6f,68,65,69,2e,74,74,63,2c,57,65,6e,51,75,61,6e,"
    "59,69,20,4d,69,63,72,6f,20,48,65,69,00,00\r\n\r\n"
    "[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"
    "\"Decorated\"=\"N\"\r\n\r\n"
    "[HKEY_CURRENT_USER\\Console]\r\n"
    // Rows in the high word, columns in the low one.
    "\"ScreenBufferSize\"=dword:0bb8006e\r\n"
    "\"WindowSize\"=dword:003c006e\r\n";

class WineScreen : public WineLineFixture {
 protected:
  void SetUp() override {
    WineLineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::string> missing = MissingScreenTools();
    if (!missing.empty()) {
      std::string names;
      for (const std::string& tool : missing) names += " " + tool;
      GTEST_SKIP() << "no screen for Wine's windows, missing:" << names
                   << " (scripts/install-deps.sh test installs them)";
    }
    if (const char* given = std::getenv("LINECHECK_WINDOWS_PROGRAMS")) {
      ASSERT_EQ(LayOutBundleFolder(given, folder_), std::vector<std::string>{})
          << "missing in " << given;
    }
    screen_ = std::make_unique<VirtualScreen>(1024, 1024);
    ASSERT_TRUE(screen_->started()) << "Xvfb did not start";
    pictures_ = fs::current_path() / "pictures";
    fs::create_directories(pictures_);
  }

  void TearDown() override {
    WineLineFixture::TearDown();
    screen_.reset();
  }

  // A Wine program of the test, in its network, on its screen.
  std::unique_ptr<RunningProgram> StartWine(const std::vector<std::string>& arguments) {
    RunOptions options = WineOptions(arguments);
    options.environment["DISPLAY"] = screen_->display();
    return std::make_unique<RunningProgram>(options);
  }

  bool RunWine(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    auto program = StartWine(arguments);
    int status = program->WaitForExit(seconds(60));
    if (output != nullptr) *output = program->Output();
    return status == 0;
  }

  // The text of Linecheck's console, as its window shows it.
  std::string ConsoleText() {
    std::string text;
    RunWine({WindowsBuildDir() + "/tests/console_text.exe", "Linecheck.exe"}, &text);
    return text;
  }

  // Takes `window`'s picture until two in a row are the same: the window
  // has drawn what it was given.
  Picture SteadyPicture(const std::string& window, const fs::path& file) {
    Picture last, now;
    WaitUntil(
        [&] {
          if (!screen_->Capture(file, window)) return false;
          now = ReadPicture(file);
          bool same = now.width > 0 && now.width == last.width && now.rgb == last.rgb;
          last = now;
          return same;
        },
        seconds(30));
    return now;
  }

  std::unique_ptr<VirtualScreen> screen_;
  fs::path pictures_;
};

TEST_F(WineScreen, TheCustomersRunFromTheBundleFolder) {
  // Red report lines need datagrams lost, so a network of the test's own.
  const bool lossy = geteuid() == 0;
  if (lossy) {
    UseOwnNetwork();
    DropStreamDatagrams(2);
  } else {
    std::cout << "not root: no network of the test's own, so no lost datagrams and no red lines\n";
  }
  // The short-test code for a 10-second test; no follow-up program, so the
  // run ends at the prompt.
  // About 70 datagrams a second, a few in a hundred dropped: as a rule some
  // intervals lose datagrams and are red, and others lose none and are green.
  StartServers({"--rate", "800K"}, "short_test_code=q\nfollowup_sha256=\n");
  WriteFile(tree_.root / "customer.reg", kCustomersWindows);
  ASSERT_TRUE(RunWine({"regedit", "/S", (tree_.root / "customer.reg").string()}));

  // As a double-click starts it.
  ASSERT_TRUE(RunWine({"start", "/unix", (folder_ / "Linecheck.exe").string()}));
  std::string dialog = screen_->WaitForWindow("^Ostra Revod Over Ovev 1\\.0$", seconds(120));
  ASSERT_FALSE(dialog.empty()) << "the duration dialog did not show";
  Picture dialogPicture = SteadyPicture(dialog, pictures_ / "windows-dialog.png");
  EXPECT_GT(DistinctColours(dialogPicture), 8u) << "the dialog is drawn: frame, text, field";

  ASSERT_TRUE(screen_->PressKeys(dialog, {"BackSpace", "BackSpace", "q", "Return"}));
  std::string console =
      screen_->WaitForWindow("^Ostra Revod Over Ovev 1\\.0 Test time 10 seconds", seconds(60));
  ASSERT_FALSE(console.empty()) << "no console for a 10-second test";
  std::string text;
  ASSERT_TRUE(WaitUntil(
      [&] {
        text = ConsoleText();
        return text.find(kPrompt) != std::string::npos;
      },
      seconds(240)))
      << text;
  const std::string shown = text;
  for (const char* step : {"Checking network connection", "Network connection OK", "Ostra IP OK",
                           "Public IP Match", "Iperf OK ", "Checking Iperf port ", "Iperf Ready",
                           "Test Start", "[  1] 0.0000-1.0000 sec", "Test Stop", kPrompt}) {
    size_t at = text.find(step);
    ASSERT_NE(at, std::string::npos) << "missing: " << step << "\n" << text;
    text.erase(0, at);
  }

  Picture run = SteadyPicture(console, pictures_ / "windows-run.png");
  RecordProperty("picture", (pictures_ / "windows-run.png").string());
  EXPECT_GT(DistinctColours(run), 4u);
  EXPECT_GT(PixelsOf(run, kYellow), 500u) << "the checks in yellow";
  // Green for report lines without losses, red for those with, as the
  // report shows them; a line of text has some 470 pixels of its exact
  // colour (the rest of its glyphs' edges are blended).
  // iperf under Wine on a busy machine may start a little late and print
  // fewer than the test's ten intervals; each one it printed is shown (below).
  ReportColours report = ReportColoursOf(shown);
  ASSERT_GE(report.green + report.red, 6u) << shown;
  if (lossy) {
    EXPECT_GT(report.red, 0u) << "the summary of a test that lost datagrams\n" << shown;
  }
  EXPECT_EQ(PixelsOf(run, kLightGreen) > 0, report.green > 0) << shown;
  EXPECT_EQ(PixelsOf(run, kLightRed) > 0, report.red > 0) << shown;
  if (report.green > 0) {
    EXPECT_GT(PixelsOf(run, kLightGreen), 200u * report.green);
  }
  if (report.red > 0) {
    EXPECT_GT(PixelsOf(run, kLightRed), 200u * report.red);
  }
  RecordProperty("report_lines_green", static_cast<int>(report.green));
  RecordProperty("report_lines_red", static_cast<int>(report.red));

  EXPECT_EQ(results_->WaitForUploads(1, seconds(30)).size(), 1u);
  ReportColours logged = ReportColoursOf(ReadFile(folder_ / "iperf.log"));
  EXPECT_EQ(report.green, logged.green) << shown;
  EXPECT_EQ(report.red, logged.red) << shown;
  ASSERT_TRUE(screen_->PressKeys(console, {"n"}));
  ExpectNothingLeftRunning();
}

}  // namespace
