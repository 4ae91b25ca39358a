// The Windows programs end to end under Wine, on a pseudo-terminal so the
// console's colours can be read, run from the unpacked Windows bundle as a
// customer runs them: Linecheck.exe starts Benchrelay.exe, which starts
// iperf.exe and wget.exe, which posts the upload to the PHP results server.
// iperf.exe and wget.exe are the bundle's, built for Windows from Debian's
// source packages; iperf receives a real UDP stream from the reference test
// server's iperf client, and a scripted stand-in takes its place where only
// the controller's side is under test. Each test has a Wine prefix of its
// own (tests/support/wine_line_fixture_posix.h).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/console_text.h"
#include "tests/support/files.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/results_server_posix.h"
#include "tests/support/wait_until.h"
#include "tests/support/wine_line_fixture_posix.h"

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

const char kPrompt[] = "Press Y to test again, N to exit.";
const char kStreamRate[] = "2M";  // iperf -b: about 180 datagrams a second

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

// Types `key` once the prompt and the test's whole report are on screen.
InputStep AtThePrompt(const std::string& key) {
  return {[](const std::string& shown) { return PromptAfterReportShown(shown, kPrompt); }, key};
}

// The unpacked bundle's folder holds the programs, iperf.exe, wget.exe and
// linecheck.ini, and is the current directory, as on a customer's PC.
using WineLine = WineLineFixture;

TEST_F(WineLine, WholeRoadWithAColouredReportAndTheUpload) {
  UseScriptedIperf();
  ASSERT_TRUE(testServer_.Start({}, (tree_.root / "requests.log").string()));
  ResultsServer results((tree_.root / "uploads").string(), FreeTcpPort());
  ASSERT_TRUE(results.ready());
  WriteSettings(results.Url());

  // Wine draws a trailing space as an erase-line sequence.
  RunResult run = RunLinecheck({AtThePrompt("N")});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_TRUE(TextsInOrder(
      StripEscapes(run.output),
      {"Checking network connection", "Network connection OK", "Ostra IP OK", "Public IP Match",
       "Iperf OK ", "Checking Iperf port ", " OK", "Iperf Ready", "Test start in 3 seconds",
       "Test Start", "0.0000-3.0012 sec", "Test Stop", kPrompt}));

  // Wine's console writes a colour when it changes: yellow headings, the
  // report in light green from its first interval on.
  EXPECT_NE(run.output.find("\x1b[93mChecking network connection"), std::string::npos);
  size_t report = run.output.find("\x1b[92m[  1] 0.0000-1.0000 sec");
  ASSERT_NE(report, std::string::npos) << run.output;
  std::string reportPart = run.output.substr(report, run.output.find("Test Stop", report) - report);
  EXPECT_EQ(reportPart.find("\x1b[91m"), std::string::npos) << "a clean report shows no red";

  std::vector<std::string> uploads = results.WaitForUploads(1, std::chrono::seconds(20));
  ASSERT_EQ(uploads.size(), 1u);
  std::string log = ReadFile(folder_ / "iperf.log");
  EXPECT_EQ(results.UploadBytes(uploads[0]), log);
  EXPECT_NE(log.find("local 127.0.0.1 port 5001 connected with"), std::string::npos) << log;
  EXPECT_NE(log.find("0.0000-3.0012 sec"), std::string::npos) << log;
}

TEST_F(WineLine, FirewallMakesTheHandshakeFail) {
  UseScriptedIperf();
  ASSERT_TRUE(testServer_.Start({"--fault", "no-probe"}, (tree_.root / "requests.log").string()));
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

// A line without its trailing blanks, which Wine draws as an erase.
std::string WithoutTrailingBlanks(std::string line) {
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// The texts of the report lines of a test's log or upload, which hold
// exactly what iperf printed for that test.
std::vector<std::string> LoggedReportTexts(const std::string& log) {
  std::vector<std::string> texts;
  for (const std::string& line : ConsoleLines(log)) {
    if (IsReportLine(line)) texts.push_back(WithoutTrailingBlanks(line));
  }
  return texts;
}

// The texts of the shown report lines of connection `id` ("[  2]").
std::vector<std::string> ShownReportTexts(const std::vector<ShownLine>& reports,
                                          const std::string& id) {
  std::vector<std::string> texts;
  for (const ShownLine& line : reports) {
    if (line.text.rfind(id, 0) == 0) texts.push_back(WithoutTrailingBlanks(line.text));
  }
  return texts;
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
  RunResult run = RunLinecheck({AtThePrompt("Y"), AtThePrompt("N")});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  // Each test's report, up to its summary (the next line that starts at
  // 0.0000 after the first interval), is shown before the prompt; the
  // summary may come just after "Test Stop".
  ASSERT_TRUE(TextsInOrder(
      StripEscapes(run.output),
      {"Checking network connection", "Public IP Match", "Iperf OK ", "Checking Iperf port ",
       "Iperf Ready", "Test Start", "[  1] local 127.0.0.1 port 5001 connected with 127.0.0.1",
       "[  1] 0.0000-1.0000 sec", "[  1] 0.0000-", kPrompt, "Test Start",
       "[  2] local 127.0.0.1 port 5001 connected with 127.0.0.1", "[  2] 0.0000-1.0000 sec",
       "[  2] 0.0000-", kPrompt}));
  const std::string text = StripEscapes(run.output);
  EXPECT_EQ(CountOf(text, "Test Stop"), 2u);
  // One relay and one iperf served both tests.
  EXPECT_EQ(CountOf(text, "Server listening on UDP port 5001"), 1u);

  // Every interval and summary line in its loss colour: on loopback
  // mostly green (iperf under Wine on a busy machine may miss a few
  // datagrams while it takes a new stream over, or start late and miss the
  // stream's first ones), and shown as iperf printed it: a second passes
  // between the first two intervals.
  std::vector<ShownLine> reports = ReportLines(run.output);
  ASSERT_GE(reports.size(), 6u) << run.output;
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
  std::string log = ReadFile(folder_ / "iperf.log");
  EXPECT_EQ(results_->UploadBytes(uploads[1]), log);
  EXPECT_EQ(log.find("[  2] local 127.0.0.1 port 5001"), 0u) << log;
  EXPECT_EQ(CountOf(log, "[  2] 0.0000-"), 2u) << "first interval and summary\n" << log;
  std::string firstUpload = results_->UploadBytes(uploads[0]);
  EXPECT_EQ(firstUpload.find("[  1] local 127.0.0.1 port 5001"), 0u) << firstUpload;
  EXPECT_EQ(CountOf(firstUpload, "[  1] 0.0000-"), 2u) << firstUpload;
  EXPECT_EQ(firstUpload.find("[  2]"), std::string::npos) << firstUpload;
  // The console showed each test's every report line, as iperf wrote it.
  EXPECT_EQ(ShownReportTexts(reports, "[  1]"), LoggedReportTexts(firstUpload)) << run.output;
  EXPECT_EQ(ShownReportTexts(reports, "[  2]"), LoggedReportTexts(log)) << run.output;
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
  RunResult run = RunLinecheck({AtThePrompt("N")});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  std::vector<std::string> uploads = results_->WaitForUploads(1, std::chrono::seconds(30));
  ASSERT_EQ(uploads.size(), 1u);
  std::string log = ReadFile(folder_ / "iperf.log");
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
  RunResult run = RunLinecheck({AtThePrompt("N")});
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  // About 4 of the 180 datagrams a second are lost: red lines, and green
  // ones where an interval happened to lose none. iperf under Wine on a
  // busy machine may start late, which leaves fewer intervals.
  std::vector<ShownLine> reports = ReportLines(run.output);
  ASSERT_GE(reports.size(), 4u) << run.output;
  EXPECT_GE(ExpectLossColours(reports).red, 3u) << run.output;
  EXPECT_EQ(reports.back().text.find("[  1] 0.0000-"), 0u) << "the summary comes last";
  EXPECT_EQ(reports.back().colour, 91) << reports.back().text;

  std::vector<std::string> uploads = results_->WaitForUploads(1, std::chrono::seconds(30));
  ASSERT_EQ(uploads.size(), 1u);
  std::string log = ReadFile(folder_ / "iperf.log");
  EXPECT_EQ(results_->UploadBytes(uploads[0]), log);
  EXPECT_EQ(ShownReportTexts(reports, "[  1]"), LoggedReportTexts(log)) << run.output;
  ExpectNothingLeftRunning();
}

// The Windows programs on a line in network namespaces that keep the
// kernel's ICMP settings, with the operator's test server and the product's
// own waits, as an operator tries them: the port check passes, and each of
// the two tests shows as exactly one iperf connection, with no sum of
// several (no probe reached iperf).
TEST_F(WineLine, RealIperfOnALineWithTheKernelsIcmpSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces; skipped";
  UseLine("--rate 20mbit");
  UseTemporaryDirectory("Temp");
  StartOperatorServers({std::string("rate=") + kStreamRate});
  RunOptions options = WineOptions({(folder_ / "Linecheck.exe").string(), "5"});
  options.environment["LC_ALL"] = "C.UTF-8";
  options.input = {AtThePrompt("Y"), AtThePrompt("N")};
  options.timeoutMs = 240000;
  options.output = OutputTo::Terminal;
  RunResult run = RunProgram(options);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  const std::string text = StripEscapes(run.output);
  ASSERT_TRUE(TextsInOrder(
      text, {"Ostra IP OK", "Checking Iperf port ", " OK", "Iperf Ready", "Test Start",
             "[  1] local 203.0.113.2 port 5001 connected with 198.51.100.1", kPrompt, "Test Start",
             "[  2] local 203.0.113.2 port 5001 connected with 198.51.100.1", kPrompt}))
      << text;
  EXPECT_EQ(CountOf(text, " connected with "), 2u) << text;
  EXPECT_EQ(text.find("[SUM]"), std::string::npos) << text;
  std::vector<ShownLine> reports = ReportLines(run.output);
  ASSERT_GE(reports.size(), 4u) << run.output;
  for (const ShownLine& line : reports) {
    EXPECT_TRUE(line.text.starts_with("[  1]") || line.text.starts_with("[  2]")) << line.text;
  }
  std::vector<std::string> uploads = results_->WaitForUploads(2, std::chrono::seconds(30));
  ASSERT_EQ(uploads.size(), 2u);
  for (const std::string& upload : uploads) {
    EXPECT_EQ(CountOf(results_->UploadBytes(upload), " connected with "), 1u)
        << results_->UploadBytes(upload);
  }
  // The server records a stream once its sender has ended, which may be
  // just after the upload: the collector runs again, as its timer would.
  const std::string verified = std::string("Verified: sent by ") + kOperatorServerName + " at ";
  RunResult collected;
  std::map<std::string, std::string> pages;
  WaitUntil(
      [&] {
        collected = results_->CollectStreams();
        for (const std::string& upload : uploads) pages[upload] = results_->UploadPage(upload);
        for (const auto& [upload, page] : pages) {
          if (page.find(verified) == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(collected.exitCode, 0) << collected.output;
  for (const auto& [upload, page] : pages) {
    EXPECT_NE(page.find(verified), std::string::npos)
        << upload << ": " << page << "\n"
        << collected.output << operatorServer_.Output();
  }

  const std::string events = operatorServer_.Output();
  const size_t burst = events.find("\"event\":\"probe_ended\"");
  ASSERT_NE(burst, std::string::npos) << events;
  const std::string line = events.substr(burst, events.find('\n', burst) - burst);
  EXPECT_EQ(CountOf(events, "\"event\":\"probe_ended\""), 1u) << events;
  EXPECT_NE(line.find("\"end\":\"closed\",\"icmp\":\"answered\""), std::string::npos) << line;
  const size_t killed = run.output.find("Ostra IP OK");
  const size_t opened = run.output.find("Checking Iperf port ");
  const size_t ok = run.output.find(" OK", opened);
  std::printf(
      "port check: Wine, the kernel's default limit: kill to OK %ld ms, port open to OK "
      "%ld ms, %s\n",
      ArrivalMs(run, ok) - ArrivalMs(run, killed), ArrivalMs(run, ok) - ArrivalMs(run, opened),
      line.c_str());
  ExpectNothingLeftRunning();
}

}  // namespace
