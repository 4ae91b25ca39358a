// The Windows programs end to end under Wine, on a pseudo-terminal so the
// console's colours can be read, run from the unpacked Windows bundle as a
// customer runs them: Linecheck.exe starts Benchrelay.exe, which starts
// iperf.exe and wget.exe, which posts the upload to the PHP results server.
// iperf.exe and wget.exe are the bundle's, built for Windows from Debian's
// source packages; iperf receives a real UDP stream from the reference test
// server's iperf client, and a scripted stand-in takes its place where only
// the controller's side is under test. Each test has a Wine
// prefix of its own: sockets live in the wineserver, and one of another
// prefix in another network namespace would bind the ports there.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/build_paths_posix.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/running_program_posix.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/terminal_run_posix.h"

namespace fs = std::filesystem;

namespace {

const std::string kWindowsBuild = WindowsBuildDir();
const std::string kWindowsBundle = WindowsBundle();
const std::string kWineTemplate = WineTemplatePrefix();
const char kPrompt[] = "Press Y to test again, N to exit.";
const char kStreamRate[] = "2M";  // iperf -b: about 180 datagrams a second

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One line of the terminal's text, with the foreground colour (ANSI code,
// 0 for the default) in force at its first character and the offset of
// that character in the raw output.
struct ShownLine {
  std::string text;
  int colour = 0;
  size_t rawOffset = 0;
};

// The terminal output cut into lines at LF, escape sequences taken out and
// colour sequences followed, so each line knows the colour it was drawn in.
std::vector<ShownLine> ShownLines(const std::string& raw) {
  std::vector<ShownLine> lines(1);
  int colour = 0;
  bool lineStarted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t end = raw.find_first_not_of("0123456789;?", i + 2);
      if (end == std::string::npos) break;
      if (raw[end] == 'm') {
        std::stringstream parameters(raw.substr(i + 2, end - i - 2));
        std::string number;
        while (std::getline(parameters, number, ';')) {
          int code = number.empty() ? 0 : std::stoi(number);
          if (code == 0 || code == 39) colour = 0;
          if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) colour = code;
        }
      }
      i = end;
    } else if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
      size_t end = raw.find('\x07', i);
      if (end == std::string::npos) break;
      i = end;
    } else if (raw[i] == '\n') {
      lines.emplace_back();
      lineStarted = false;
    } else if (raw[i] != '\r') {
      if (!lineStarted) {
        lines.back().colour = colour;
        lines.back().rawOffset = i;
        lineStarted = true;
      }
      lines.back().text += raw[i];
    }
  }
  return lines;
}

// iperf's interval and summary lines: "[  1] 0.0000-1.0000 sec ... 0/893 (0%)".
bool IsReportLine(const std::string& line) {
  static const std::regex report(R"(^\[ *[0-9]+\] +[0-9.]+- *[0-9.]+ sec .*/)");
  return std::regex_search(line, report);
}

class WineLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kWindowsBundle)) {
      GTEST_SKIP() << "no Windows bundle " << kWindowsBundle << " (scripts/package-windows.sh)";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = MakeScratchDirectory(std::string("lc_wine_") + info->name() + "_");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "uploads");
    // Unpacked as the customer unpacks it: one folder holding everything.
    // Without a follow-up digest Linecheck.exe ends at the prompt.
    ASSERT_EQ(relaytest::RunCommand({PythonProgram(), "-m", "zipfile", "-e", kWindowsBundle,
                                     (root_ / "customer").string()}),
              0);
    for (const auto& entry : fs::directory_iterator(root_ / "customer")) folder_ = entry.path();
    ASSERT_TRUE(fs::exists(folder_ / "wget.exe")) << "no wget.exe in " << folder_;
    ASSERT_TRUE(fs::exists(kWineTemplate + "/system.reg"))
        << "no Wine template prefix in " << kWineTemplate << " (tests/e2e/wine_template_prefix.sh)";
    prefix_ = root_ / "wine-prefix";
    fs::copy(kWineTemplate, prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  void TearDown() override {
    testServer_.Stop();
    results_.reset();
    if (!namespace_.empty()) {
      relaytest::RunCommand(
          {"/bin/sh", "-c", "ip netns pids " + namespace_ + " | xargs -r kill -9"});
      relaytest::RunCommand({"/usr/sbin/ip", "netns", "del", namespace_});
    }
    // The test's own wineserver, should a failed run have left it; the
    // prefix copy is large and tells nothing about a failure.
    std::error_code ignored;
    if (!prefix_.empty() && fs::exists(prefix_)) {
      relaytest::RunCommand({"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "wineserver", "-k"},
                            std::chrono::seconds(20));
      fs::remove_all(prefix_, ignored);
    }
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  void UseScriptedIperf() {
    const std::string scripted = kWindowsBuild + "/tests/relay_fake_iperf.exe";
    if (!fs::exists(scripted)) {
      GTEST_SKIP() << "no Windows build in " << kWindowsBuild << " (scripts/build-windows.sh)";
    }
    fs::copy_file(scripted, folder_ / "iperf.exe", fs::copy_options::overwrite_existing);
  }

  // The customer's temporary directory, as Windows' TEMP: C:\ + `name`,
  // made in the test's prefix.
  void UseTemporaryDirectory(const std::string& name) {
    fs::create_directories(prefix_ / "drive_c" / name);
    std::vector<std::string> command = InNetwork();
    command.insert(command.end(),
                   {"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all",
                    "LC_ALL=C.UTF-8", "/usr/bin/wine", "reg", "add", "HKCU\\Environment", "/v",
                    "TEMP", "/d", "C:\\" + name, "/f"});
    ASSERT_EQ(relaytest::RunCommand(command, std::chrono::seconds(60)), 0);
  }

  // Every file under the test's directory (the folder, the prefix and its
  // drive C:) whose name is `name`, letter case ignored.
  std::vector<fs::path> FilesNamed(const std::string& name) const {
    std::vector<fs::path> found;
    auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    for (const auto& entry :
         fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied)) {
      if (lower(entry.path().filename().string()) == lower(name)) found.push_back(entry.path());
    }
    return found;
  }

  // wget wrote the server's answer to Windows' null device, not to a file
  // named NUL, and read the body from the one upload body file, which lies
  // in `temporary` (the customer's TEMP), holding the upload `upload`.
  void ExpectWgetKeptToItsPlaces(const fs::path& temporary, const std::string& upload) {
    EXPECT_EQ(FilesNamed("NUL"), std::vector<fs::path>{});
    std::vector<fs::path> bodies = FilesNamed("duvorada.log");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].parent_path(), temporary);
    std::string body = relaytest::ReadFile(bodies[0].string());
    EXPECT_NE(body.find("\r\n\r\n" + upload + "\r\n--FILEUPLOAD--\r\n"), std::string::npos) << body;
  }

  // A network namespace of the test's own, with loopback up; every later
  // server and run of the test is placed in it.
  void UseOwnNetwork() {
    namespace_ = "lcw-" + std::to_string(getpid());
    ASSERT_EQ(relaytest::RunCommand({"/usr/sbin/ip", "netns", "add", namespace_}), 0);
    ASSERT_EQ(relaytest::RunCommand({"/usr/sbin/ip", "-n", namespace_, "link", "set", "lo", "up"}),
              0);
  }

  std::vector<std::string> InNetwork() const {
    if (namespace_.empty()) return {};
    return {"/usr/sbin/ip", "netns", "exec", namespace_};
  }

  // Drops `percent` % of the measurement stream's datagrams at random (the
  // handshake's short probe datagrams pass). They are dropped on input, as
  // on a line: a drop on output fails the sender's write, and iperf's client
  // then ends its stream.
  void DropStreamDatagrams(int percent) {
    ASSERT_FALSE(namespace_.empty());
    const std::string rules =
        "add table inet line\n"
        "add chain inet line in { type filter hook input priority 0; }\n"
        "add rule inet line in udp dport 5001 udp length > 100 "
        "numgen random mod 100 < " +
        std::to_string(percent) + " drop\n";
    std::ofstream(root_ / "loss.nft") << rules;
    ASSERT_EQ(relaytest::RunCommand({"/usr/sbin/ip", "netns", "exec", namespace_, "nft", "-f",
                                     (root_ / "loss.nft").string()}),
              0);
  }

  void StartServers(const std::vector<std::string>& testServerOptions) {
    ASSERT_TRUE(testServer_.Start(testServerOptions, (root_ / "requests.log").string(), "127.0.0.1",
                                  0, InNetwork()));
    results_ = std::make_unique<relaytest::ResultsServer>((root_ / "uploads").string(),
                                                          relaytest::FreeTcpPort(), InNetwork());
    ASSERT_TRUE(results_->ready());
    WriteSettings(results_->Url());
  }

  void WriteSettings(const std::string& resultsUrl) {
    std::ofstream(folder_ / "linecheck.ini") << "test_server_url=" << testServer_.BaseUrl() << "\n"
                                             << "results_url=" << resultsUrl << "\n";
  }

  RunResult RunLinecheck(std::vector<InputStep> input) {
    RunOptions options;
    options.argv = InNetwork();
    options.argv.insert(options.argv.end(),
                        {"/usr/bin/wine", (folder_ / "Linecheck.exe").string(), "5"});
    options.workingDirectory = folder_.string();
    options.environment = {"WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all", "LC_ALL=C.UTF-8",
                           // No debugger: a crashed process ends instead of
                           // waiting for one that has no window to show.
                           "WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d",
                           "LINECHECK_TEST_TIMINGS=beforeRelay=300,beforeFirstTest=300"};
    options.input = std::move(input);
    options.timeoutMs = 240000;
    return RunOnTerminal(options);
  }

  // After N: the programs, iperf and wget have ended, the test's wineserver
  // went with them and UDP port 5001 is free again.
  void ExpectNothingLeftRunning() {
    EXPECT_EQ(relaytest::RunCommand(
                  {"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "wineserver", "-w"},
                  std::chrono::seconds(30)),
              0)
        << "the test's wineserver did not end";
    EXPECT_EQ(ProcessesStillUnder(root_.string(), 10000), std::vector<std::string>{});
    if (namespace_.empty()) {
      EXPECT_TRUE(UdpPortIsFree(5001));
    }
  }

  fs::path root_;
  fs::path folder_;  // the unpacked bundle
  fs::path prefix_;
  std::string namespace_;
  ReferenceTestServer testServer_;
  std::unique_ptr<relaytest::ResultsServer> results_;
};

TEST_F(WineLine, WholeRoadWithAColouredReportAndTheUpload) {
  UseScriptedIperf();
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
  std::string log = relaytest::ReadFile((folder_ / "iperf.log").string());
  EXPECT_EQ(results.UploadBytes(uploads[0]), log);
  EXPECT_NE(log.find("local 127.0.0.1 port 5001 connected with"), std::string::npos) << log;
  EXPECT_NE(log.find("0.0000-3.0012 sec"), std::string::npos) << log;
}

TEST_F(WineLine, FirewallMakesTheHandshakeFail) {
  UseScriptedIperf();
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

// The report lines the console showed, in order.
std::vector<ShownLine> ReportLines(const std::string& output) {
  std::vector<ShownLine> reports;
  for (ShownLine& line : ShownLines(output)) {
    if (IsReportLine(line.text)) reports.push_back(std::move(line));
  }
  return reports;
}

// The lost datagrams a report line gives ("... 14/194 (7.2%)").
long LostDatagrams(const std::string& line) {
  static const std::regex lostTotal(R"(([0-9]+)/ *[0-9]+ +\()");
  std::smatch match;
  return std::regex_search(line, match, lostTotal) ? std::stol(match[1]) : -1;
}

struct ColourCount {
  size_t green = 0, red = 0;
};

// Each report line is drawn in the colour of its loss: light green for
// none, light red otherwise.
ColourCount ExpectLossColours(const std::vector<ShownLine>& reports) {
  ColourCount count;
  for (const ShownLine& line : reports) {
    long lost = LostDatagrams(line.text);
    EXPECT_GE(lost, 0) << "no lost/total pair: " << line.text;
    EXPECT_EQ(line.colour, lost == 0 ? 92 : 91) << line.text;
    ++(lost == 0 ? count.green : count.red);
  }
  return count;
}

TEST_F(WineLine, RealIperfTwoTestsColouredAsTheyComeAndTwoUploads) {
  UseTemporaryDirectory("Temp");
  // A rate iperf under Wine keeps up with on a busy machine, so each
  // test's report is complete before the prompt.
  StartServers({"--rate", kStreamRate});
  RunResult run = RunLinecheck({{3000, "Y", kPrompt}, {3000, "N", kPrompt}});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  // Each test's report, up to its summary (the next line that starts at
  // 0.0000 after the first interval), is shown before the prompt; the
  // summary may come just after "Test Stop".
  std::string text = StripEscapes(run.output);
  for (const char* step :
       {"Checking network connection", "Public IP Match", "Iperf OK ", "Checking Iperf port ",
        "Iperf Ready", "Test Start", "[  1] local 127.0.0.1 port 5001 connected with 127.0.0.1",
        "[  1] 0.0000-1.0000 sec", "[  1] 0.0000-", kPrompt, "Test Start",
        "[  2] local 127.0.0.1 port 5001 connected with 127.0.0.1", "[  2] 0.0000-1.0000 sec",
        "[  2] 0.0000-", kPrompt}) {
    size_t at = text.find(step);
    ASSERT_NE(at, std::string::npos) << "missing: " << step << "\n" << text;
    text.erase(0, at + std::string(step).size());
  }
  text = StripEscapes(run.output);
  EXPECT_EQ(CountOf(text, "Test Stop"), 2u);
  // One relay and one iperf served both tests.
  EXPECT_EQ(CountOf(text, "Server listening on UDP port 5001"), 1u);

  // Every interval and summary line in its loss colour: on loopback
  // mostly green (iperf under Wine on a busy machine may miss a few
  // datagrams while it takes a new stream over), and shown as iperf printed
  // it: a second passes between the first two intervals.
  std::vector<ShownLine> reports = ReportLines(run.output);
  ASSERT_GE(reports.size(), 12u) << run.output;
  ColourCount colours = ExpectLossColours(reports);
  EXPECT_GE(colours.green, reports.size() / 2) << run.output;
  long first = ArrivalMs(run, reports[0].rawOffset);
  long second = ArrivalMs(run, reports[1].rawOffset);
  RecordProperty("first_interval_gap_ms", std::to_string(second - first));
  EXPECT_GE(second - first, 500) << reports[0].text << " at " << first << " ms, " << reports[1].text
                                 << " at " << second << " ms";

  // The second test's peer line restarted the log, so the second upload is
  // that test's whole report and the first one the first test's.
  std::vector<std::string> uploads = results_->WaitForUploads(2, std::chrono::seconds(30));
  ASSERT_EQ(uploads.size(), 2u);
  std::string log = relaytest::ReadFile((folder_ / "iperf.log").string());
  EXPECT_EQ(results_->UploadBytes(uploads[1]), log);
  EXPECT_EQ(log.find("[  2] local 127.0.0.1 port 5001"), 0u) << log;
  EXPECT_EQ(CountOf(log, "[  2] 0.0000-"), 2u) << "first interval and summary\n" << log;
  std::string firstUpload = results_->UploadBytes(uploads[0]);
  EXPECT_EQ(firstUpload.find("[  1] local 127.0.0.1 port 5001"), 0u) << firstUpload;
  EXPECT_EQ(CountOf(firstUpload, "[  1] 0.0000-"), 2u) << firstUpload;
  EXPECT_EQ(firstUpload.find("[  2]"), std::string::npos) << firstUpload;
  ExpectNothingLeftRunning();
  ExpectWgetKeptToItsPlaces(prefix_ / "drive_c" / "Temp", log);
}

// wget finds the body file by a name relative to its working directory,
// the customer's TEMP; a space and a letter of the Windows code page
// (1252 under the tests' locale) in that path must reach it intact.
TEST_F(WineLine, RealWgetPostsFromATempPathWithASpaceAndAnAccent) {
  const std::string temporary = "Temporäre Dateien";
  UseTemporaryDirectory(temporary);
  StartServers({"--rate", kStreamRate});
  RunResult run = RunLinecheck({{3000, "N", kPrompt}});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  std::vector<std::string> uploads = results_->WaitForUploads(1, std::chrono::seconds(30));
  ASSERT_EQ(uploads.size(), 1u);
  std::string log = relaytest::ReadFile((folder_ / "iperf.log").string());
  EXPECT_NE(log.find("[  1] 0.0000-"), std::string::npos) << log;
  EXPECT_EQ(results_->UploadBytes(uploads[0]), log);
  ExpectNothingLeftRunning();
  ExpectWgetKeptToItsPlaces(prefix_ / "drive_c" / temporary, log);
}

TEST_F(WineLine, RealIperfShowsRandomLossInRed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to build a network namespace; skipped";
  UseOwnNetwork();
  DropStreamDatagrams(2);
  StartServers({"--rate", kStreamRate});
  RunResult run = RunLinecheck({{3000, "N", kPrompt}});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  // About 4 of the 180 datagrams a second are lost: red lines, and green
  // ones where an interval happened to lose none.
  std::vector<ShownLine> reports = ReportLines(run.output);
  ASSERT_GE(reports.size(), 6u) << run.output;
  EXPECT_GE(ExpectLossColours(reports).red, 3u) << run.output;
  EXPECT_EQ(reports.back().text.find("[  1] 0.0000-"), 0u) << "the summary comes last";
  EXPECT_EQ(reports.back().colour, 91) << reports.back().text;

  std::vector<std::string> uploads = results_->WaitForUploads(1, std::chrono::seconds(30));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(results_->UploadBytes(uploads[0]),
            relaytest::ReadFile((folder_ / "iperf.log").string()));
  ExpectNothingLeftRunning();
}

}  // namespace
