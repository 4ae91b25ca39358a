// The Windows programs end to end under Wine, on a pseudo-terminal so the
// console's colours can be read: Linecheck.exe starts Benchrelay.exe, which
// starts a scripted iperf.exe (a Windows program Linecheck can end by image
// name) and Debian's wget placed as wget.exe, which posts the upload to the
// PHP results server. The reference test server runs on loopback.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/running_program_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/terminal_run_posix.h"

namespace fs = std::filesystem;

namespace {

const std::string kWindowsBuild = LINECHECK_WINDOWS_BUILD_DIR;

std::string StripEscapes(const std::string& text) {
  static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07");
  return std::regex_replace(text, escapes, "");
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class WineLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kWindowsBuild + "/controller/Linecheck.exe")) {
      GTEST_SKIP() << "no Windows build in " << kWindowsBuild << " (scripts/build-windows.sh)";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / (std::string("lc_wine_") + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "uploads");
    // The copy's name lacks the hand-over word, so the run ends at the prompt.
    fs::copy_file(kWindowsBuild + "/controller/Linecheck.exe", root_ / "lc-wine.exe");
    fs::copy_file(kWindowsBuild + "/relay/Benchrelay.exe", root_ / "Benchrelay.exe");
    fs::copy_file(kWindowsBuild + "/tests/scripted_iperf.exe", root_ / "iperf.exe");
    fs::copy_file("/usr/bin/wget", root_ / "wget.exe");
  }

  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  void WriteSettings(const std::string& resultsUrl) {
    std::ofstream(root_ / "linecheck.ini") << "test_server_url=" << testServer_.BaseUrl() << "\n"
                                           << "results_url=" << resultsUrl << "\n";
  }

  RunResult RunLinecheck(std::vector<InputStep> input) {
    RunOptions options;
    options.argv = {"/usr/bin/wine", (root_ / "lc-wine.exe").string(), "5"};
    options.workingDirectory = root_.string();
    options.environment = {"WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
                           "LINECHECK_TEST_TIMINGS=beforeRelay=300,beforeFirstTest=300"};
    options.input = std::move(input);
    options.timeoutMs = 180000;
    return RunOnTerminal(options);
  }

  fs::path root_;
  ReferenceTestServer testServer_;
};

TEST_F(WineLine, WholeRoadWithAColouredReportAndTheUpload) {
  ASSERT_TRUE(testServer_.Start({}, (root_ / "requests.log").string()));
  relaytest::ResultsServer results((root_ / "uploads").string(), relaytest::FreeTcpPort());
  ASSERT_TRUE(results.ready());
  WriteSettings(results.Url());

  // Wine draws a trailing space as an erase-line sequence.
  RunResult run = RunLinecheck({{4000, "N", "Press Y to test again, N to exit."}});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);
  std::string text = StripEscapes(run.output);
  for (const char* step :
       {"Checking network connection", "Network connection OK", "Ostra IP OK", "Public IP Match",
        "Iperf OK ", "Checking Iperf port ", " OK", "Iperf Ready", "Test start in 3 seconds",
        "Test Start", "0.0000-3.0012 sec", "Test Stop", "Press Y to test again, N to exit."}) {
    size_t at = text.find(step);
    ASSERT_NE(at, std::string::npos) << "missing: " << step << "\n" << text;
    text.erase(0, at + std::string(step).size());
  }

  // Wine's console writes a colour when it changes: yellow headings, the
  // report in light green from its first interval on.
  EXPECT_NE(run.output.find("\x1b[93mChecking network connection"), std::string::npos);
  size_t report = run.output.find("\x1b[92m[  1] 0.0000-1.0000 sec");
  ASSERT_NE(report, std::string::npos) << run.output;
  std::string reportPart = run.output.substr(report, run.output.find("Test Stop", report) - report);
  EXPECT_EQ(reportPart.find("\x1b[91m"), std::string::npos) << "a clean report shows no red";

  std::vector<std::string> uploads = results.WaitForUploads(1, std::chrono::seconds(20));
  ASSERT_EQ(uploads.size(), 1u);
  std::string log = ReadFile(root_ / "iperf.log");
  EXPECT_EQ(results.UploadBytes(uploads[0]), log);
  EXPECT_NE(log.find("local 127.0.0.1 port 5001 connected with"), std::string::npos) << log;
  EXPECT_NE(log.find("0.0000-3.0012 sec"), std::string::npos) << log;
}

TEST_F(WineLine, FirewallMakesTheHandshakeFail) {
  ASSERT_TRUE(testServer_.Start({"--fault", "no-probe"}, (root_ / "requests.log").string()));
  WriteSettings("http://127.0.0.1:9/raruzadizuvavavir.php");
  RunResult run = RunLinecheck({{300, "\r", "Test failed"}});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);
  std::string text = StripEscapes(run.output);
  EXPECT_NE(text.find(" failed"), std::string::npos) << text;
  EXPECT_NE(text.find("Please close firewall or allow UDP port 5001"), std::string::npos) << text;
  EXPECT_EQ(text.find("Iperf Ready"), std::string::npos);
}

}  // namespace
