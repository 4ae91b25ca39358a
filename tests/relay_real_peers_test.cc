// Benchrelay with the real peers: Debian's iperf 2 as its measurement
// program, a real iperf client sending to it, the real wget posting to the
// reference results server (PHP's own multipart parser). The loss test
// runs the sender, a lossy router and the relay in network namespaces.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/console_colour.h"
#include "tests/support/files.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/console_text.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/results_server_posix.h"
#include "relay/report_line.h"

using namespace testsupport;

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string Coloured(int32_t colour, const std::string& line) {
  return AnsiColourSequence(colour, 0) + line + "\r\n" + AnsiColourSequence(7, 0);
}

// The relay's program tree: bin/Benchrelay with linecheck.ini naming
// `resultsUrl`, work/ (its current directory, with a stale log), temp/
// (TEMP), and store/ for the results service.
struct RelayTree : ProgramTree {
  explicit RelayTree(const std::string& resultsUrl)
      : ProgramTree("relay_real"), relay(InstallRelay()), store((root / "store").string()) {
    fs::create_directories(store);
    WriteFile(bin / "linecheck.ini", "results_url=" + resultsUrl + "\n");
    WriteFile(work / "iperf.log", "stale line of an earlier test\r\n");
  }
  // The relay, behind `prefix`, with an environment of its own.
  RunOptions RelayOptions(std::vector<std::string> prefix = {}) const {
    RunOptions options;
    options.argv = std::move(prefix);
    options.argv.push_back(relay);
    options.environment = BaseEnvironment("/usr/sbin:/usr/bin:/sbin:/bin");
    options.environment["TEMP"] = temp.string();
    options.inheritEnvironment = false;
    options.workingDirectory = work.string();
    options.output = OutputTo::Terminal;
    return options;
  }

  const std::string relay, store;
};

// What one finished test must have left: a log of that test alone, posted
// once, byte for byte, with the relay's Content-Type header; every report
// line shown in `reportColour`. Returns the log's lines.
std::vector<std::string> CheckOneTest(const RelayTree& tree, ResultsServer& server,
                                      RunningProgram& relay, int32_t reportColour) {
  // Generous: on a loaded machine an upload once took longer than 20 s.
  std::vector<std::string> uploads = server.WaitForUploads(1, seconds(60));
  EXPECT_EQ(uploads.size(), 1u) << server.Log();
  std::string log = ReadFile(tree.work / "iperf.log");
  std::vector<std::string> lines = ConsoleLines(log);
  // The console output is collected by a thread of the test: let it catch
  // up with the last logged line, and the colour set back after it (a write
  // of its own), before looking at it.
  if (!lines.empty()) {
    EXPECT_TRUE(relay.WaitForOutput(lines.back() + "\r\n" + AnsiColourSequence(7, 0), seconds(10)))
        << relay.Output();
  }
  const std::string output = relay.Output();
  EXPECT_GE(lines.size(), 3u);
  if (uploads.empty() || lines.size() < 3) return lines;

  EXPECT_EQ(server.UploadBytes(uploads[0]), log);
  std::string meta = server.UploadMeta(uploads[0]);
  EXPECT_NE(meta.find("\"file_name\":\"duvorada.log\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"content_type\":\"multipart/form-Data; boundary=FILEUPLOAD\""),
            std::string::npos)
      << meta;
  EXPECT_NE(meta.find("\"parsed\":true"), std::string::npos) << meta;
  // The relay posts over the service's own loopback.
  EXPECT_NE(meta.find("\"client_address\":\"127.0.0.1\""), std::string::npos) << meta;

  EXPECT_TRUE(IsNewTestLine(lines.front())) << lines.front();
  EXPECT_TRUE(IsFinalSummary(lines.back())) << lines.back();
  size_t reportLines = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    if (i + 1 < lines.size()) {
      EXPECT_FALSE(IsFinalSummary(lines[i]));
    }
    if (ReportLineColour(lines[i]) == 7) {
      EXPECT_NE(output.find(Coloured(7, lines[i])), std::string::npos);
      continue;
    }
    ++reportLines;
    EXPECT_NE(output.find(Coloured(reportColour, lines[i])), std::string::npos);
  }
  EXPECT_GE(reportLines, 4u);  // three intervals and the summary
  return lines;
}

// Ends the relay's iperf the way the controller does (killed, by id); the
// relay must then drain and end by itself with exit code 0.
void EndIperfAndExpectRelayToEnd(RunningProgram& relay) {
  pid_t iperf = FindChildProcess(relay.pid(), "iperf");
  ASSERT_GT(iperf, 0);
  ASSERT_EQ(kill(iperf, SIGKILL), 0);
  int status = relay.WaitForExit(seconds(15));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(RelayRealPeersTest, OneTestOverLoopbackIsShownGreenLoggedAndPosted) {
  int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  RelayTree tree("http://127.0.0.1:" + std::to_string(port) + "/raruzadizuvavavir.php");
  ResultsServer server(tree.store, port);
  ASSERT_TRUE(server.ready());

  RunningProgram relay(tree.RelayOptions());
  ASSERT_TRUE(relay.WaitForOutput("Server listening on UDP port 5001", seconds(15)))
      << relay.Output();
  ASSERT_EQ(RunCommand({"iperf", "-c", "127.0.0.1", "-u", "-t", "3"}), 0);

  std::vector<std::string> lines = CheckOneTest(tree, server, relay, 10);
  if (!lines.empty()) {
    EXPECT_NE(lines.front().find("connected with 127.0.0.1"), std::string::npos);
  }

  EndIperfAndExpectRelayToEnd(relay);
}

// sender 198.51.100.1 -> router (drops 2 % of UDP to port 5001) -> relay
// 203.0.113.2: the test line with the sender in the server's place and the
// relay in the customer's, unshaped; the results server listens on the
// relay's own loopback.
class RelayLossTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    lineUp_ = true;
    ASSERT_EQ(Line({"up", "--name", kLine, "--rate", "none", "--loss", "2"}), 0);
  }

  // Runs even when SetUp or the test failed half-way.
  void TearDown() override {
    if (lineUp_) Line({"down", "--name", kLine});
  }

  static int Line(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"bash", SourceRoot() + "/tools/line_network.sh"});
    return RunCommand(arguments);
  }

  int InNs(const std::string& ns, std::vector<std::string> command) {
    command.insert(command.begin(), {"ip", "netns", "exec", ns});
    return RunCommand(command);
  }

  static constexpr char kLine[] = "relayloss";
  const std::string sender_ = std::string(kLine) + "-server";
  const std::string receiver_ = std::string(kLine) + "-customer";
  bool lineUp_ = false;
};

TEST_F(RelayLossTest, LossOnThePathShowsInRed) {
  const int port = 8080;  // the receiver's namespace has nothing else
  RelayTree tree("http://127.0.0.1:" + std::to_string(port) + "/raruzadizuvavavir.php");
  {
    ResultsServer server(tree.store, port, {"ip", "netns", "exec", receiver_});
    ASSERT_TRUE(server.ready());
    RunningProgram relay(tree.RelayOptions({"ip", "netns", "exec", receiver_}));
    ASSERT_TRUE(relay.WaitForOutput("Server listening on UDP port 5001", seconds(15)))
        << relay.Output();
    ASSERT_EQ(InNs(sender_, {"iperf", "-c", "203.0.113.2", "-u", "-t", "3", "-b", "10M"}), 0);

    // About 18 of 890 datagrams a second are dropped: every interval and the
    // summary report losses.
    std::vector<std::string> lines = CheckOneTest(tree, server, relay, 12);
    if (!lines.empty()) {
      EXPECT_NE(lines.front().find("connected with 198.51.100.1"), std::string::npos);
    }

    EndIperfAndExpectRelayToEnd(relay);
  }
}

}  // namespace
