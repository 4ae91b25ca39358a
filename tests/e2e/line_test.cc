// The whole system on a shaped line in network namespaces: the real
// Linecheck starts the real Benchrelay, which runs Debian's iperf 2 and
// wget; the operator's test server and the results service sit behind a
// router that shapes the line and drops packets on request.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/system.h"
#include "common/verified_launch.h"
#include "tests/support/files.h"
#include "tests/support/console_text.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/operator_server_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/results_server_posix.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/wait_until.h"

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

const char kServerHost[] = "198.51.100.1";
const uint16_t kTestServerPort = 8080;
const uint16_t kResultsServerPort = 8081;
// rate=10M is 10 Mbit/s, as operators write line rates.
const double kTenMegaRate = 10.0;

const std::string kGreen = "\x1b[92;49m";
const std::string kRed = "\x1b[91;49m";

struct Summary {
  bool found = false;
  double mbits = 0;
  long lost = 0, total = 0;
};

// The last final summary line of iperf 2.1: "[  1] 0.0000-5.0 sec ... X Mbits/sec ... L/T (P%)".
Summary LastSummary(const std::string& log) {
  static const std::regex line(
      R"(\] 0\.0+-[0-9.]+ sec +[0-9.]+ [KMG]?Bytes +([0-9.]+) ([KMG]?)bits/sec +[0-9.]+ ms +([0-9]+)/ *([0-9]+))");
  Summary summary;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    double scale = m[2] == "G" ? 1000 : m[2] == "K" ? 0.001 : m[2] == "" ? 1e-6 : 1;
    summary = {true, std::stod(m[1]) * scale, std::stol(m[3]), std::stol(m[4])};
  }
  return summary;
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces; skipped";
    fs::create_directories(tree_.root / "uploads");
  }

  void TearDown() override {
    testServer_.Stop();
    results_.reset();
    if (geteuid() == 0) Network("down");
    tree_.keep = HasFailure();
  }

  // tools/line_network.sh with `arguments` (words split at spaces).
  static void Network(const std::string& arguments) {
    std::vector<std::string> command = {"bash", SourceRoot() + "/tools/line_network.sh"};
    std::istringstream words(arguments);
    for (std::string word; words >> word;) command.push_back(word);
    ASSERT_EQ(RunCommand(command, std::chrono::seconds(60)), 0) << arguments;
  }

  static std::vector<std::string> In(const char* ns) {
    return {"/usr/sbin/ip", "netns", "exec", ns};
  }

  // The test server's settings: the customer's network (and the router's,
  // which a customer behind NAT shows) unless `testServerSettings` names
  // networks of its own.
  void StartServers(const std::string& networkOptions,
                    std::vector<std::string> testServerSettings) {
    Network("up " + networkOptions);
    std::vector<std::string> settings = {"probe_text=KELMP", "iperf=/usr/bin/iperf"};
    if (std::none_of(testServerSettings.begin(), testServerSettings.end(),
                     [](const std::string& line) { return line.starts_with("network="); })) {
      settings.push_back("network=KELM-FTTX 203.0.113.0/24");
      settings.push_back("network=KELM-FTTX 198.51.100.0/24");
    }
    settings.insert(settings.end(), testServerSettings.begin(), testServerSettings.end());
    ASSERT_TRUE(testServer_.Start(settings, (tree_.root / "test-server.conf").string(), kServerHost,
                                  kTestServerPort, In("lcl-server")));
    results_ = std::make_unique<ResultsServer>((tree_.root / "uploads").string(),
                                               kResultsServerPort, In("lcl-server"), kServerHost);
    ASSERT_TRUE(results_->ready());
  }

  std::string InstallPrograms(const std::string& name, const std::string& extraSettings = "") {
    const std::string program = tree_.InstallController(name);
    tree_.WriteSettings(
        "http://" + std::string(kServerHost) + ":" + std::to_string(kTestServerPort),
        "results_url=http://" + std::string(kServerHost) + ":" +
            std::to_string(kResultsServerPort) + "/raruzadizuvavavir.php\n" + extraSettings);
    return program;
  }

  RunResult RunInCustomer(const std::string& program, const std::vector<std::string>& parameters,
                          std::vector<InputStep> input, const std::string& timings = "") {
    // The pauses before the relay and the first test are short: each
    // waits for nothing a test needs. `timings` come on top.
    RunOptions options = tree_.Options(
        program, parameters,
        "beforeRelay=300,beforeFirstTest=300" + (timings.empty() ? "" : "," + timings));
    const std::vector<std::string> customer = In("lcl-customer");
    options.argv.insert(options.argv.begin(), customer.begin(), customer.end());
    options.output = OutputTo::Terminal;
    options.input = std::move(input);
    options.timeoutMs = 120000;
    return RunProgram(options);
  }

  // Stored uploads, oldest first, as the results service hands them out.
  // The relay posts a test's log once its report has ended, which on a busy
  // machine may be some seconds after the run.
  std::vector<std::string> Uploads(size_t expected) {
    std::vector<std::string> uploads;
    for (const std::string& id : results_->WaitForUploads(expected, std::chrono::seconds(30))) {
      uploads.push_back(results_->UploadBytes(id));
    }
    return uploads;
  }

  // iperf runs in the work directory and the relay from the test's own
  // copy: when both have ended, nothing runs from the test's directories.
  void ExpectNothingLeftRunning() {
    EXPECT_EQ(ProcessesStillUnder(tree_.root.string()), std::vector<std::string>{});
  }

  ProgramTree tree_{"line_" + CurrentTestName()};
  OperatorTestServer testServer_;
  std::unique_ptr<ResultsServer> results_;
};

std::vector<std::string> ReportLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(StripEscapes(output));
  std::string line;
  while (std::getline(stream, line)) {
    if (line.find(" sec ") != std::string::npos && line.find('/') != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

const char kPrompt[] = "Press Y to test again, N to exit. ";

// Types `key` once the prompt and the test's whole report are on screen.
InputStep AtThePrompt(const std::string& key) {
  return {[](const std::string& shown) { return PromptAfterReportShown(shown, kPrompt); }, key};
}

const std::vector<InputStep> kAnswerNo = {AtThePrompt("N")};

TEST_F(LineTest, CleanLineGreenReportAndOneUploadEqualToTheLog) {
  StartServers("--rate 20mbit", {"rate=10M"});
  RunResult run = RunInCustomer(InstallPrograms("lc-line"), {"5"}, kAnswerNo);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  ASSERT_TRUE(
      TextsInOrder(StripEscapes(run.output),
                   {"Checking network connection", "Network connection OK", "Ostra IP OK",
                    "Public IP Match", "Iperf OK ", "Checking Iperf port ", " OK", "Iperf Ready",
                    "Test start in 3 seconds", "Test Start", "Test Stop", kPrompt}));
  EXPECT_NE(run.output.find("203.0.113.2 Test time 5 seconds"), std::string::npos);

  std::vector<std::string> reports = ReportLines(run.output);
  ASSERT_GE(reports.size(), 5u) << run.output;
  for (const std::string& line : reports) {
    EXPECT_NE(run.output.find(kGreen + line), std::string::npos) << "not green: " << line;
  }

  std::string log = ReadFile(tree_.work / "iperf.log");
  std::vector<std::string> uploads = Uploads(1);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], log);
  EXPECT_NE(log.find("local 203.0.113.2 port 5001 connected with 198.51.100.1"), std::string::npos);

  Summary summary = LastSummary(log);
  ASSERT_TRUE(summary.found) << log;
  EXPECT_NEAR(summary.mbits, kTenMegaRate, kTenMegaRate * 0.03) << log;
  EXPECT_EQ(summary.lost, 0) << log;
  ExpectNothingLeftRunning();
}

TEST_F(LineTest, RandomLossShowsInRed) {
  StartServers("--rate 20mbit --loss 2", {"rate=10M"});
  RunResult run = RunInCustomer(InstallPrograms("lc-line"), {"5"}, kAnswerNo);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find(kRed + "["), std::string::npos) << "no red report line";
  Summary summary = LastSummary(ReadFile(tree_.work / "iperf.log"));
  ASSERT_TRUE(summary.found);
  ASSERT_GT(summary.total, 0);
  double percent = 100.0 * static_cast<double>(summary.lost) / static_cast<double>(summary.total);
  EXPECT_GE(percent, 1.0);
  EXPECT_LE(percent, 3.5);
  EXPECT_EQ(Uploads(1).size(), 1u);
  ExpectNothingLeftRunning();
}

TEST_F(LineTest, AStreamFasterThanTheLineIsCutToTheLineRate) {
  StartServers("--rate 20mbit", {"rate=40M"});
  RunResult run = RunInCustomer(InstallPrograms("lc-line"), {"5"}, kAnswerNo);
  EXPECT_EQ(run.exitCode, 0);
  Summary summary = LastSummary(ReadFile(tree_.work / "iperf.log"));
  ASSERT_TRUE(summary.found);
  // tbf counts whole frames: about 19.4 Mbit/s of UDP payload on 20 Mbit/s.
  EXPECT_NEAR(summary.mbits, 19.4, 19.4 * 0.05);
  EXPECT_GT(summary.lost, 0);
  EXPECT_NE(run.output.find(kRed + "["), std::string::npos);
  ExpectNothingLeftRunning();
}

TEST_F(LineTest, RepeatRunsTwoTestsWithOneRelay) {
  StartServers("--rate 20mbit", {"rate=10M"});
  // Y typed the moment the prompt shows: the second stream must still come
  // after the relay's iperf has ended the first test's session, or its
  // final summary, and with it the upload, can be lost.
  RunResult run =
      RunInCustomer(InstallPrograms("lc-line"), {"3"}, {AtThePrompt("Y"), AtThePrompt("N")});
  EXPECT_EQ(run.exitCode, 0);
  std::string text = StripEscapes(run.output);
  std::vector<std::string> uploads = Uploads(2);
  ASSERT_EQ(uploads.size(), 2u) << text << "\nThe results service's log:\n"
                                << results_->Log() << "\nThe test server's events:\n"
                                << testServer_.Output();
  // The second test's peer line restarted the log: it holds that test alone.
  std::string log = ReadFile(tree_.work / "iperf.log");
  EXPECT_EQ(uploads[1], log);
  EXPECT_EQ(log.find("connected with"), log.rfind("connected with"));
  EXPECT_NE(uploads[0], uploads[1]);
  // One relay and one iperf served both tests.
  EXPECT_EQ(CountOf(text, "Server listening on UDP port 5001"), 1u);
  ExpectNothingLeftRunning();
}

}  // namespace

namespace {

TEST_F(LineTest, HandOverFetchesVerifiesAndStartsTheFollowUpProgram) {
  const std::string followUp = BuiltProgram("launch_identity_checked");
  StartServers("--rate 20mbit", {"rate=10M", "follow_up=" + followUp});
  // A directory named after the hand-over word puts the copy in hand-over mode.
  fs::create_directories(tree_.bin / "LineCheck-tools");
  std::string program =
      InstallPrograms("lc-line", "followup_sha256=" + Sha256OfFile(followUp) + "\n");
  fs::rename(tree_.bin / "lc-line", tree_.bin / "LineCheck-tools" / "lc-line");
  for (const char* file : {"Benchrelay", "linecheck.ini"}) {
    fs::rename(tree_.bin / file, tree_.bin / "LineCheck-tools" / file);
  }
  RunResult run = RunInCustomer((tree_.bin / "LineCheck-tools" / "lc-line").string(), {"3"}, {},
                                "handOver=2000");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output.find("Press Y"), std::string::npos);
  EXPECT_TRUE(fs::exists(tree_.temp / "ran-checked")) << "the follow-up program did not run";
  EXPECT_EQ(Sha256OfFile((tree_.temp / "Quickrate").string()), Sha256OfFile(followUp));
  EXPECT_EQ(Uploads(1).size(), 1u);
  ExpectNothingLeftRunning();
}

TEST_F(LineTest, HandOverWithAWrongDigestDeletesAndDoesNotStart) {
  const std::string followUp = BuiltProgram("launch_identity_checked");
  StartServers("--rate 20mbit", {"rate=10M", "follow_up=" + followUp});
  std::string program =
      InstallPrograms("Linecheck", "followup_sha256=" + std::string(64, '0') + "\n");
  RunResult run = RunInCustomer(program, {"3"}, {}, "handOver=2000");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(fs::exists(tree_.temp / "ran-checked"));
  EXPECT_FALSE(fs::exists(tree_.temp / "Quickrate"));
  ExpectNothingLeftRunning();
}

struct NetworkRefusal {
  const char* name;
  const char* networkOptions;
  std::vector<std::string> serverOptions;
  const char* expected;
  const char* awaited;  // the text after which Enter is pressed
};

TEST_F(LineTest, RefusalsOnTheRealNetwork) {
  const NetworkRefusal refusals[] = {
      {"an off-net customer",
       "--rate 20mbit",
       {"network=KELM-FTTX 198.51.100.0/24"},
       "\r\nError! For Ostra FTTX network only\r\n",
       "Error! "},
      {"behind a router",
       "--rate 20mbit --nat",
       {},
       "\r\nError! Public IP is required\r\n",
       "Error! "},
      {"firewall",
       "--rate 20mbit --firewall",
       {},
       " failed\r\nPlease close firewall or allow UDP port 5001\r\nTest failed\r\n",
       "Test failed"},
  };
  for (const NetworkRefusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    testServer_.Stop();
    results_.reset();
    StartServers(refusal.networkOptions, refusal.serverOptions);
    tree_.Clear();
    RunResult run =
        RunInCustomer(InstallPrograms("lc-line"), {"5"}, {{200, "\r", refusal.awaited}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(StripEscapes(run.output).ends_with(refusal.expected)) << run.output;
    EXPECT_EQ(run.output.find("Iperf Ready"), std::string::npos);
  }
}

}  // namespace

namespace {

// The port check on customers' networks of every kind, with the product's
// own waits. ICMP stays at the kernel's defaults unless the row says
// otherwise. Each row prints its figures as a "port check:" line.
struct CustomerNetwork {
  const char* name;
  const char* networkOptions;  // tools/line_network.sh
  bool slowQueries;            // its address list takes 3 s longer
  bool portOpens;              // false: a firewall drops what comes to UDP 5001
  size_t mostPhantomLines;     // report lines of probes that reached iperf
};

// The connection number of a report line ("[  3] ..." gives "3"), or "".
std::string ConnectionOf(const std::string& line) {
  static const std::regex id(R"(^\[ *([0-9]+|SUM)\])");
  std::smatch match;
  return std::regex_search(line, match, id) ? match[1].str() : "";
}

// A field of the test server's event line `line` ("sent" gives its number).
long EventField(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 3));
}

TEST_F(LineTest, PortCheckOnCustomerNetworksOfEveryKind) {
  const CustomerNetwork networks[] = {
      // The kernel's limit switched off for this row (icmp_ratelimit=0):
      // every probe to the closed port is answered at once.
      {"port-unreachables unlimited", "--rate 20mbit --icmp unlimited", false, true, 0},
      {"the kernel's default limit", "--rate 20mbit", false, true, 0},
      // Nothing tells the server the port took a probe: probes go on, in
      // pairs 4.5 s apart, until the test trigger, which comes first.
      {"port-unreachables dropped", "--rate 20mbit --icmp dropped", false, true, 0},
      {"a slow customer", "--rate 20mbit", true, true, 0},
      {"port 5001 never opens", "--rate 20mbit --firewall", false, false, 0},
  };
  for (const CustomerNetwork& network : networks) {
    SCOPED_TRACE(network.name);
    testServer_.Stop();
    results_.reset();
    StartServers(network.networkOptions, {"rate=10M"});
    tree_.Clear();
    const std::string program = InstallPrograms("lc-line");
    if (network.slowQueries) {
      tree_.AddStandIn("ip", "[ \"$1\" = addr ] && sleep 3\nexec /usr/sbin/ip \"$@\"");
    }
    if (!network.portOpens) {
      // Counts the probes that reach the customer before its firewall.
      RunCommand({"/usr/sbin/ip", "netns", "exec", "lcl-customer", "nft", "insert", "rule", "inet",
                  "guard", "input", "udp", "dport", "5001", "counter"});
    }
    std::vector<InputStep> input = network.portOpens
                                       ? std::vector<InputStep>{AtThePrompt("N")}
                                       : std::vector<InputStep>{{200, "\r", "Test failed"}};
    // The product's own waits before the relay and the first test.
    RunResult run = RunInCustomer(program, {"3"}, input, "beforeRelay=1500,beforeFirstTest=1000");
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0);
    const std::string text = StripEscapes(run.output);

    // The burst's account, once it has ended.
    const std::string ended = "\"event\":\"probe_ended\",\"client\":\"203.0.113.2\"";
    ASSERT_TRUE(WaitUntil([&] { return testServer_.Output().find(ended) != std::string::npos; },
                          std::chrono::seconds(20)))
        << testServer_.Output();
    const std::string events = testServer_.Output();
    const std::string burst = events.substr(
        events.find(ended), events.find('\n', events.find(ended)) - events.find(ended));
    const long sent = EventField(burst, "sent");

    if (!network.portOpens) {
      EXPECT_TRUE(text.ends_with(
          " failed\r\nPlease close firewall or allow UDP port 5001\r\nTest failed\r\n"))
          << text;
      EXPECT_NE(burst.find("\"end\":\"time_limit\",\"icmp\":\"silent\""), std::string::npos)
          << burst;
      EXPECT_LE(EventField(burst, "ms"), 12000 + 1100 + 500) << burst;
      // What the server counted sent is what reached the customer: nothing
      // went out after the burst's end.
      RunOptions list;
      list.argv = {"/usr/sbin/ip", "netns", "exec", "lcl-customer", "nft",
                   "list",         "chain", "inet", "guard",        "input"};
      RunResult counted = RunProgram(list);
      std::smatch packets;
      ASSERT_TRUE(std::regex_search(counted.output, packets, std::regex("packets ([0-9]+)")))
          << counted.output;
      EXPECT_EQ(std::stol(packets[1]), sent) << counted.output;
      std::printf("port check: %s: failed, sent %ld in %ld ms\n", network.name, sent,
                  EventField(burst, "ms"));
      continue;
    }

    ASSERT_TRUE(TextsInOrder(text, {"Ostra IP OK", "Checking Iperf port ", " OK", "Iperf Ready",
                                    "Test Start", "Test Stop", kPrompt}))
        << text;
    // The relay's report: the test's one connection and no sum of several.
    std::vector<std::string> connections;
    size_t phantomLines = 0;
    std::string stream;
    for (const std::string& line : ConsoleLines(text)) {
      if (line.find(" connected with ") != std::string::npos) connections.push_back(line);
    }
    ASSERT_FALSE(connections.empty()) << text;
    stream = ConnectionOf(connections.back());
    for (const std::string& line : ConsoleLines(text)) {
      const std::string id = ConnectionOf(line);
      // A connection's own lines and reports. (iperf also numbers a note
      // of its own on the stream's end, "[  3] WARNING: ack of last
      // datagram failed.", which no probe causes.)
      const bool reported =
          line.find(" connected with ") != std::string::npos ||
          (line.find(" sec ") != std::string::npos && line.find('/') != std::string::npos);
      if (!id.empty() && id != stream && (reported || id == "SUM")) ++phantomLines;
    }
    EXPECT_LE(phantomLines, network.mostPhantomLines) << text;
    if (network.mostPhantomLines == 0) {
      EXPECT_EQ(connections.size(), 1u) << text;
      EXPECT_EQ(text.find("[SUM]"), std::string::npos) << text;
    }
    EXPECT_NE(connections.back().find("connected with 198.51.100.1"), std::string::npos);

    const size_t killed = run.output.find("Ostra IP OK");
    const size_t opened = run.output.find("Checking Iperf port ");
    const size_t ok = run.output.find(" OK", opened);
    std::printf(
        "port check: %s: kill to OK %ld ms, port open to OK %ld ms, sent %ld, %s, "
        "phantom lines %zu\n",
        network.name, ArrivalMs(run, ok) - ArrivalMs(run, killed),
        ArrivalMs(run, ok) - ArrivalMs(run, opened), sent,
        burst.substr(burst.find("\"end\"")).c_str(), phantomLines);
  }
  ExpectNothingLeftRunning();
}

}  // namespace
