// Faults of the servers, the line, the console and the file system: what
// the programs do, and that they leave nothing behind (no open descriptor,
// no process, no file where none belongs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/verified_launch.h"
#include "controller/http.h"
#include "controller/timings.h"
#include "tests/support/files.h"
#include "tests/support/console_text.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/timings.h"
#include "tests/support/wait_until.h"

using namespace testsupport;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Short time-outs for the in-process requests, set before the first
// ActiveTimings() call; a value already in the environment wins.
const bool kShortTimings =
    UseInProcessTimings("probeTimeout=1500,fetchTimeout=1500,untilCloseTimeout=300");

// The runs of Linecheck.
const char kRunTimings[] =
    "beforeRelay=100,beforeFirstTest=100,handOver=1500,probeTimeout=1500,fetchTimeout=1500,"
    "handshakePoll=40";

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// The two requests against a faulty server, in this process: the result,
// the file, the time taken, and every descriptor released.

enum class Took {
  Promptly,              // well within the receive time-out
  TheReceiveTimeOut,     // the time-out of the request ran out
  TheUntilCloseTimeOut,  // a body without length ended by silence
};

struct ServerSetUp {
  std::vector<std::string> options;  // of the reference server
  std::string raw;                   // when set: the raw answer to every request
  bool hold = false;                 // with raw: the connection stays open afterwards
};

ServerSetUp Fault(const char* fault) { return {{"--fault", fault}, "", false}; }
ServerSetUp Raw(const std::string& answer, bool hold = false) { return {{}, answer, hold}; }

class HttpFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortTimings);
    ASSERT_FALSE(directory_.empty());
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::unique_ptr<LoopbackTestServer> Server(const ServerSetUp& setUp) {
    std::vector<std::string> options = setUp.options;
    if (!setUp.raw.empty()) {
      WriteFile(directory_ / "raw.bin", setUp.raw);
      options.insert(options.end(), {"--raw-response", (directory_ / "raw.bin").string()});
      if (setUp.hold) options.push_back("--raw-hold");
    }
    auto server = std::make_unique<LoopbackTestServer>(options);
    EXPECT_TRUE(server->started());
    return server;
  }

  void ExpectTook(Took took, int64_t elapsed) {
    const Timings& timings = ActiveTimings();
    switch (took) {
      case Took::Promptly:
        EXPECT_LT(elapsed, timings.fetchTimeout / 2);
        break;
      case Took::TheReceiveTimeOut:
        EXPECT_GE(elapsed, timings.fetchTimeout - 50);
        EXPECT_LT(elapsed, timings.fetchTimeout + 3000);
        break;
      case Took::TheUntilCloseTimeOut:
        EXPECT_GE(elapsed, timings.untilCloseTimeout - 50);
        EXPECT_LT(elapsed, timings.fetchTimeout);
        break;
    }
  }

  fs::path directory_ = MakeScratchDirectory("lc_httpfault_");
  fs::path target_ = directory_ / "body.bin";
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";

TEST_F(HttpFaults, FetchEndsCleanlyWhateverTheServerDoes) {
  ASSERT_EQ(ActiveTimings().probeTimeout, ActiveTimings().fetchTimeout);
  struct Case {
    const char* name;
    ServerSetUp server;
    int32_t result;
    std::optional<std::string> file;  // nullopt: no file created
    size_t requests;                  // request heads the server saw
    Took took;
  };
  const Case kCases[] = {
      {"server refuses", Fault("refuse"), 0, std::nullopt, 0, Took::Promptly},
      {"server silent", Fault("silent"), 0, std::nullopt, 1, Took::TheReceiveTimeOut},
      {"cut inside the headers", Raw(kOk + "Content-Len"), 0, std::nullopt, 1, Took::Promptly},
      {"stops inside the headers, connection open", Raw(kOk + "Content-Len", true), 0, std::nullopt,
       1, Took::TheReceiveTimeOut},
      {"header block over 2048 bytes, connection open",
       Raw(kOk + "X-Pad: " + std::string(2100, 'p') + "\r\nContent-Length: 1\r\n\r\nx", true), 0,
       std::nullopt, 1, Took::Promptly},
      {"chunk size that is not hex", Raw(kChunked + "zz\r\nab\r\n", true), 0, std::nullopt, 1,
       Took::Promptly},
      {"chunk size of 2^64", Raw(kChunked + "10000000000000000\r\nab\r\n", true), 0, std::nullopt,
       1, Took::Promptly},
      {"chunk size of 2^64-1", Raw(kChunked + "ffffffffffffffff\r\nab\r\n", true), 0, std::nullopt,
       1, Took::Promptly},
      {"chunk size of 2^63", Raw(kChunked + "8000000000000000\r\nab\r\n", true), 0, std::nullopt, 1,
       Took::Promptly},
      {"an overflowing chunk size after a good chunk",
       Raw(kChunked + "2\r\nhi\r\n1ffffffffffffffff\r\nxyz", true), 2, "hi", 1, Took::Promptly},
      {"the largest chunk size that fits, cut short", Raw(kChunked + "7fffffffffffffff\r\nab"), 2,
       "ab", 1, Took::Promptly},
      {"Content-Length larger than the body", Raw(kOk + "Content-Length: 10\r\n\r\nabc"), 3, "abc",
       1, Took::Promptly},
      {"Content-Length larger than the body, connection open",
       Raw(kOk + "Content-Length: 10\r\n\r\nabc", true), 3, "abc", 1, Took::TheReceiveTimeOut},
      {"Content-Length beyond 64 bits",
       Raw(kOk + "Content-Length: 99999999999999999999999\r\n\r\nabc"), 3, "abc", 1,
       Took::Promptly},
      {"body without length, peer stays open", Raw(kOk + "\r\nbody", true), 4, "body", 1,
       Took::TheUntilCloseTimeOut},
      // A client that followed it would ask again and again.
      {"302 to itself",
       Raw("HTTP/1.1 302 Found\r\nLocation: /dl/Quickrate.exe\r\nContent-Length: 5\r\n\r\nmoved"),
       5, "moved", 1, Took::Promptly},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(target_);
    auto server = Server(c.server);

    std::map<int, std::string> before = OpenDescriptors();
    Clock::time_point start = Clock::now();
    int32_t result = FetchToFile(server->BaseUrl() + "/dl/Quickrate.exe", target_.string());
    int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(OpenDescriptors(), before);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ReadFileIfAny(target_), c.file);
    EXPECT_EQ(server->RequestHeads().size(), c.requests);
    ExpectTook(c.took, elapsed);
  }
}

TEST_F(HttpFaults, ProbeEndsCleanlyWhateverTheServerDoes) {
  struct Case {
    const char* name;
    ServerSetUp server;
    std::string text;
    Took took;
  };
  const std::string cut = kOk + "Client-IP-Addr";
  const Case kCases[] = {
      {"server refuses", Fault("refuse"), "", Took::Promptly},
      {"server silent", Fault("silent"), "", Took::TheReceiveTimeOut},
      {"cut inside the headers", Raw(cut), cut, Took::Promptly},
      {"stops inside the headers, connection open", Raw(cut, true), cut, Took::Promptly},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = Server(c.server);
    std::map<int, std::string> before = OpenDescriptors();
    Clock::time_point start = Clock::now();
    std::string text = FetchHeaderText(server->BaseUrl() + "/ip/");
    int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(text, c.text);
    ExpectTook(c.took, elapsed);
  }
}

// ---------------------------------------------------------------------------
// Linecheck against a faulty server or line.

// Sends `count` datagrams that are not the probe to 127.0.0.1:5001 as soon
// as the handshake has bound the port. None can pass for the probe: each
// holds six bytes or more before any zero byte.
class ProbeFlood {
 public:
  explicit ProbeFlood(int count) {
    thread_ = std::thread([this, count] {
      if (!WaitForUdpPortBound(5001, 30000)) return;
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(5001);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::string kJunk[] = {"kelmp\n", "KELMPX", "KELMP\n", "KELMP KELMP",
                                   std::string(2100, 'K')};
      for (int i = 0; i < count; ++i) {
        const std::string& d = kJunk[i % 5];
        if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(d.size())) {
          ++sent_;
        }
      }
      close(fd);
    });
  }
  ~ProbeFlood() { Join(); }
  int Join() {
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  std::thread thread_;
  std::atomic<int> sent_{0};
};

class ControllerFaults : public ::testing::Test {
 protected:
  void TearDown() override { server_.Stop(); }

  bool StartServer(const std::vector<std::string>& options) {
    server_.Stop();
    return server_.Start(options, (tree_.root / "requests.log").string());
  }

  // A process on its way out has already let go of its program file and
  // directory (so it is no longer "under" the tree) but still shows its
  // name for a moment: its end is waited for by name too.
  static bool EndsByName(const std::string& programName) {
    return WaitUntil([&] { return FindProcessByImageName(programName) == 0; },
                     std::chrono::seconds(5));
  }

  void ExpectNothingLeft(const std::string& programName) {
    EXPECT_EQ(ProcessesStillUnder(tree_.root.string()), std::vector<std::string>());
    EXPECT_TRUE(EndsByName(programName)) << programName << " still runs";
    EXPECT_TRUE(UdpPortIsFree(5001)) << "UDP 5001 still bound";
  }

  ProgramTree tree_{"faultrun"};
  ReferenceTestServer server_;
};

TEST_F(ControllerFaults, RunsThatStopEarlyLeaveNothingBehind) {
  const std::string failedHandshake = "Checking Iperf port " + std::string(50, '.') +
                                      " failed\r\nPlease close firewall or allow UDP port "
                                      "5001\r\nTest failed\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
    std::string rawAnswer;  // when set: the server answers every request with it
    bool holdPort;          // another program holds UDP 5001
    int flood;              // datagrams sent to 5001 during the handshake
    std::string ending;     // the output's last lines
    int64_t atLeastMs;
  };
  const Case kCases[] = {
      {"server refuses", {"--fault", "refuse"}, "", false, 0, "\r\nError! Network problem\r\n", 0},
      {"server silent",
       {"--fault", "silent"},
       "",
       false,
       0,
       "\r\nError! Network problem\r\n",
       1500},
      // The address came, the network name did not.
      {"answer cut inside the headers",
       {},
       kOk + "Client-IP-Address: 127.0.0.1\r\nNetw",
       false,
       0,
       "\r\nError! For Ostra FTTX network only\r\n",
       0},
      {"port 5001 taken",
       {"--fault", "no-probe"},
       "",
       true,
       0,
       "Checking Iperf port \r\nError! Can't listen UDP port 5001\r\n",
       0},
      {"10000 datagrams during the handshake, no probe",
       {"--fault", "no-probe"},
       "",
       false,
       10000,
       failedHandshake,
       50 * 40},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> serverOptions = c.serverOptions;
    if (!c.rawAnswer.empty()) {
      WriteFile(tree_.root / "raw.bin", c.rawAnswer);
      serverOptions.insert(serverOptions.end(),
                           {"--raw-response", (tree_.root / "raw.bin").string()});
    }
    ASSERT_TRUE(StartServer(serverOptions));
    std::string program = tree_.InstallController("lc_early");
    tree_.WriteSettings(server_.BaseUrl());

    int holder = -1;
    if (c.holdPort) {
      holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(5001);
      ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::optional<ProbeFlood> flood;
    if (c.flood > 0) flood.emplace(c.flood);

    RunOptions options = tree_.Options(program, {"5"}, kRunTimings);
    options.input = {{100, "\n", c.ending}};
    RunResult run = RunProgram(options);
    if (holder >= 0) close(holder);
    if (flood) {
      EXPECT_EQ(flood->Join(), c.flood);
    }

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.output.ends_with(c.ending)) << run.output;
    EXPECT_GE(run.elapsedMs, c.atLeastMs);
    EXPECT_EQ(run.output.find("Iperf Ready"), std::string::npos);
    ExpectNothingLeft("lc_early");
    EXPECT_TRUE(fs::is_empty(tree_.work)) << "files in the working directory";
    EXPECT_TRUE(fs::is_empty(tree_.temp)) << "files in TEMP";
  }
}

// Report lines of a running test: "sec" and "/" after "Test Start".
size_t ReportLinesAfterTestStart(const std::string& output) {
  std::vector<std::string> lines = ConsoleLines(output);
  auto start = std::find(lines.begin(), lines.end(), "Test Start");
  return static_cast<size_t>(std::count_if(start, lines.end(), [](const std::string& line) {
    return line.find(" sec ") != std::string::npos && line.find('/') != std::string::npos;
  }));
}

TEST_F(ControllerFaults, ConsoleClosedMidTestLeavesACompleteLog) {
  ASSERT_TRUE(StartServer({"--rate", "1M"}));
  std::string program = tree_.InstallController("lc_hangup");
  tree_.WriteSettings(server_.BaseUrl());
  RunOptions options = tree_.Options(program, {"30"}, kRunTimings);
  // Hung up as a closed console window does, between two report lines,
  // which come a second apart; then read until nobody holds the terminal.
  options.hangUpWhen = [](const std::string& output) {
    return ReportLinesAfterTestStart(output) >= 2;
  };
  options.hangUpSettleMs = 300;
  options.drainAfterExitMs = 5000;
  options.output = OutputTo::Terminal;
  RunResult run = RunProgram(options);
  ASSERT_TRUE(run.hungUp) << StripEscapes(run.output);
  EXPECT_FALSE(run.timedOut);
  // The release, then the default action of the signal.
  EXPECT_EQ(run.termSignal, SIGHUP);

  // The relay's lines from the test's start on are the log, each complete.
  std::vector<std::string> lines = ConsoleLines(run.output);
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(" connected with ") != std::string::npos;
  });
  ASSERT_NE(first, lines.end()) << StripEscapes(run.output);
  std::vector<std::string> relayed;
  std::copy_if(first, lines.end(), std::back_inserter(relayed),
               [](const std::string& line) { return !line.empty(); });
  EXPECT_GE(relayed.size(), 3u);
  EXPECT_EQ(ReadFileIfAny(tree_.work / "iperf.log"), CrLfLines(relayed));
  EXPECT_EQ(run.output.find("Test Stop"), std::string::npos);

  // The hang-up reached the relay and iperf too.
  ExpectNothingLeft("lc_hangup");
  EXPECT_TRUE(EndsByName("Benchrelay")) << "the relay still runs";
}

TEST_F(ControllerFaults, HandOverWithAnUnusableTempStartsNothingAndLeavesNothing) {
  const std::string followUp = BuiltProgram("launch_identity_checked");
  struct Case {
    const char* name;
    fs::path temp;
    bool unwritable;
  } const kCases[] = {
      {"TEMP names no directory", tree_.temp / "missing", false},
      {"TEMP is not writable", tree_.temp, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartServer({"--rate", "1M", "--follow-up", followUp}));
    fs::remove_all(tree_.records);
    fs::create_directories(tree_.records);
    // The path holds the hand-over word.
    std::string program = tree_.InstallController("Linecheck");
    tree_.WriteSettings(server_.BaseUrl(), "followup_sha256=" + Sha256OfFile(followUp) + "\n");
    std::optional<UnwritableDirectory> locked;
    if (c.unwritable) {
      locked.emplace(c.temp.string());
      if (!locked->ok()) GTEST_SKIP() << "cannot make a directory unwritable for this user here";
    }

    RunOptions options = tree_.Options(program, {"1"}, kRunTimings);
    options.environment["TEMP"] = c.temp.string();
    options.environment["LC_IDENTITY_DIR"] = tree_.records.string();
    RunResult run = RunProgram(options);
    locked.reset();

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("Test Stop"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Press Y"), std::string::npos);
    size_t downloads = 0;
    for (const std::string& head : server_.RequestHeads()) {
      downloads += head.starts_with("GET /dl/Quickrate.exe ");
    }
    EXPECT_EQ(downloads, 1u);
    // Nothing started, nothing written: the follow-up program would work
    // in the tree and leave a mark in records/.
    EXPECT_EQ(ProcessesStillUnder(tree_.root.string()), std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(tree_.records));
    if (c.unwritable) {
      EXPECT_TRUE(fs::is_empty(c.temp));
    } else {
      EXPECT_FALSE(fs::exists(c.temp));
    }
    ExpectNothingLeft("Linecheck");
    fs::remove(tree_.work / "iperf.log");
    fs::remove(tree_.root / "requests.log");
  }
}

// ---------------------------------------------------------------------------
// Benchrelay with a stand-in iperf (tests/support/fake_iperf.cc: 0x01 in
// its script flushes and pauses 200 ms).

const char kPeer[] = "[  1] local 127.0.0.1 port 5001 connected with 127.0.0.1 port 40001";
const char kInterval[] =
    "[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.002 ms 0/892 (0%)";
const char kSummary[] =
    "[  1] 0.0000-3.0002 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)";
const char kAfter[] = "[  1] a line after the upload";

std::string Pauses(int count) { return std::string(static_cast<size_t>(count), '\x01'); }

class RelayFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = tree_.InstallRelay();
    env_ = BaseEnvironment(tree_.standIns.string());
    env_["TEMP"] = tree_.temp.string();
    env_["RELAY_FAKE_SCRIPT"] = (tree_.root / "script").string();
    env_["RELAY_FAKE_RECORD_DIR"] = tree_.records.string();
  }

  void UseScript(const std::string& bytes) {
    WriteFile(tree_.root / "script", bytes);
    fs::create_symlink(BuiltProgram("relay_fake_iperf"), tree_.work / "iperf");
  }
  void UseFakeWget() {
    fs::create_symlink(BuiltProgram("relay_fake_wget"), tree_.standIns / "wget");
  }

  void ExpectNothingLeft() {
    EXPECT_EQ(ProcessesStillUnder(tree_.root.string()), std::vector<std::string>());
  }

  // The relay in work/ with nothing but env_ as its environment.
  RunOptions RelayOptions() const {
    RunOptions options;
    options.argv = {relay_};
    options.environment = env_;
    options.inheritEnvironment = false;
    options.workingDirectory = tree_.work.string();
    return options;
  }

  ProgramTree tree_{"relayfault"};
  std::string relay_;
  Environment env_;
};

TEST_F(RelayFaults, IperfKilledMidLineStillShowsAndLogsTheLastPiece) {
  const std::string piece = "[  1] 1.0000-2.0000 sec  1.25 MByt";
  UseFakeWget();
  UseScript(std::string(kPeer) + "\n" + kInterval + "\n" + piece + Pauses(100));

  RunningProgram relay(RelayOptions());
  ASSERT_TRUE(relay.WaitForOutput(std::string(kInterval) + "\r\n", std::chrono::seconds(10)));
  // The piece went out in the same flush as the line before it.
  pid_t iperf = FindChildProcess(relay.pid(), "iperf");
  ASSERT_GT(iperf, 0);
  ASSERT_EQ(kill(iperf, SIGKILL), 0);
  int status = relay.WaitForExit(std::chrono::seconds(10));

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(relay.Output(), CrLfLines({kPeer, kInterval, piece}));
  EXPECT_EQ(ReadFileIfAny(tree_.work / "iperf.log"), CrLfLines({kPeer, kInterval, piece}));
  EXPECT_FALSE(fs::exists(tree_.records / "wget-1"));
  ExpectNothingLeft();
}

TEST_F(RelayFaults, ResultsServerDownTheRelayGoesOn) {
  // The real wget behind a stand-in that notes its exit code.
  int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  WriteFile(tree_.bin / "linecheck.ini",
            "results_url=http://127.0.0.1:" + std::to_string(port) + "/raruzadizuvavavir.php\n");
  tree_.AddStandIn(
      "wget", "/usr/bin/wget \"$@\"; echo $? >> '" + (tree_.records / "wget-exits").string() + "'");
  env_["PATH"] = tree_.standIns.string() + ":/usr/bin:/bin";
  UseScript(std::string(kPeer) + "\n" + kInterval + "\n" + kSummary + "\n" + Pauses(5) + kAfter +
            "\n" + kPeer + "\n" + kSummary + "\n" + Pauses(5) + kAfter + "\n");

  RunningProgram relay(RelayOptions());
  int status = relay.WaitForExit(std::chrono::seconds(30));

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(relay.Output(),
            CrLfLines({kPeer, kInterval, kSummary, kAfter, kPeer, kSummary, kAfter}));
  EXPECT_EQ(ReadFileIfAny(tree_.work / "iperf.log"), CrLfLines({kPeer, kSummary, kAfter}));
  // Both posts were tried and failed (wget's 4: a network failure).
  ASSERT_TRUE(WaitForFile(tree_.records / "wget-exits", std::chrono::seconds(10)));
  WaitUntil([&] { return ReadFileIfAny(tree_.records / "wget-exits") == "4\n4\n"; });
  EXPECT_EQ(ReadFileIfAny(tree_.records / "wget-exits"), "4\n4\n");
  ExpectNothingLeft();
}

TEST_F(RelayFaults, UnusableTempLosesTheUploadButTheRelayGoesOn) {
  struct Case {
    const char* name;
    fs::path temp;
    bool unwritable;
  } const kCases[] = {
      {"TEMP names no directory", tree_.temp / "missing", false},
      {"TEMP is not writable", tree_.temp, true},
  };
  UseFakeWget();
  UseScript(std::string(kPeer) + "\n" + kInterval + "\n" + kSummary + "\n" + Pauses(5) + kAfter +
            "\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_.records);
    fs::create_directories(tree_.records);
    fs::remove(tree_.work / "iperf.log");
    std::optional<UnwritableDirectory> locked;
    if (c.unwritable) {
      locked.emplace(c.temp.string());
      if (!locked->ok()) GTEST_SKIP() << "cannot make a directory unwritable for this user here";
    }
    env_["TEMP"] = c.temp.string();

    RunningProgram relay(RelayOptions());
    int status = relay.WaitForExit(std::chrono::seconds(30));
    // wget works in TEMP, inside the tree: its records are complete once it
    // has ended.
    EXPECT_EQ(ProcessesStillUnder(tree_.root.string()), std::vector<std::string>());
    locked.reset();

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(relay.Output(), CrLfLines({kPeer, kInterval, kSummary, kAfter}));
    EXPECT_EQ(ReadFileIfAny(tree_.work / "iperf.log"),
              CrLfLines({kPeer, kInterval, kSummary, kAfter}));
    if (c.unwritable) {
      // wget ran where it was told, and found no body to post.
      EXPECT_EQ(ReadFileIfAny(tree_.records / "wget-1" / "cwd.txt"), c.temp.string());
      EXPECT_FALSE(fs::exists(tree_.records / "wget-1" / "body"));
      EXPECT_TRUE(fs::is_empty(c.temp));
    } else {
      // wget cannot start in a directory that is not there.
      EXPECT_FALSE(fs::exists(tree_.records / "wget-1"));
      EXPECT_FALSE(fs::exists(c.temp));
    }
    ExpectNothingLeft();
  }
}

}  // namespace
