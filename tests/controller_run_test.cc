// The real Linecheck against the reference test server on loopback: the
// whole road, every refusal, the handshake and the hand-over.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/system.h"
#include "common/verified_launch.h"
#include "tests/support/console_text.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/files.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/wait_until.h"

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

const char kShortTimings[] =
    "beforeRelay=100,beforeFirstTest=100,handOver=1500,probeTimeout=3000,fetchTimeout=3000";

class ControllerRun : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.Stop();
    // Only what the test started in its own tree.
    EndProcessesUnder(tree_.root.string());
  }

  // Copies the programs under `name` (the controller) and Benchrelay.
  std::string InstallPrograms(const std::string& name = "lc_ctl") {
    return tree_.InstallController(name);
  }

  void WriteSettings(const std::string& extraLines = "") {
    tree_.WriteSettings(server_.BaseUrl(), extraLines);
  }

  RunOptions Options(const std::string& program, const std::vector<std::string>& parameters) {
    return tree_.Options(program, parameters, kShortTimings);
  }

  bool StartServer(std::vector<std::string> options = {}) {
    return server_.Start(options, (tree_.root / "requests.log").string());
  }

  ProgramTree tree_{"run_" + CurrentTestName()};
  ReferenceTestServer server_;
};

TEST_F(ControllerRun, WholeRoadToThePromptAndEndOnN) {
  ASSERT_TRUE(StartServer());
  std::string program = InstallPrograms();
  WriteSettings();
  RunOptions options = Options(program, {"3"});
  options.input = {{300, "N", "Press Y to test again, N to exit. "}};
  options.output = OutputTo::Terminal;
  RunResult run = RunProgram(options);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);

  std::vector<std::string> lines = ConsoleLines(run.output);
  EXPECT_TRUE(
      InOrder(lines, {"Checking network connection", "Network connection OK", "Ostra IP OK",
                      "Public IP Match", "", "Iperf Ready", "", "Test start in 3 seconds",
                      "Test Start", "Test Stop", "", "Press Y to test again, N to exit. ", ""}))
      << StripEscapes(run.output);
  EXPECT_NE(run.output.find("\x1b[93;49mChecking network connection\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(StripEscapes(run.output),
                                std::regex("\nIperf OK [0-9]+\r\nChecking Iperf port \\.+ OK\r\n")))
      << StripEscapes(run.output);
  EXPECT_NE(run.output.find("\x1b]0;Ostra Revod Over Ovev 1.0 Test time 3 seconds "),
            std::string::npos);
  EXPECT_NE(run.output.find("\x1b]0;Ostra Revod Over Ovev 1.0 127.0.0.1 Test time 3 seconds "),
            std::string::npos);

  std::vector<std::string> heads = server_.RequestHeads();
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  ASSERT_GE(heads.size(), 3u);
  EXPECT_EQ(heads[0], "HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(heads[1], "GET /iperfkill.php?v=1.0 HTTP/1.1\r\nAccept: */*\r\nHost: " + host +
                          "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(heads[2], "GET /iperftest.php?v=1.0&t=3 HTTP/1.1\r\nAccept: */*\r\nHost: " + host +
                          "\r\nConnection: close\r\n\r\n");

  // The end has ended iperf, and with it the relay: nothing runs from the
  // test's directories any more.
  EXPECT_EQ(ProcessesStillUnder(tree_.root.string()), std::vector<std::string>{});
}

TEST_F(ControllerRun, YesRunsAnotherTestWithTheSameRelay) {
  ASSERT_TRUE(StartServer());
  std::string program = InstallPrograms();
  WriteSettings();
  RunOptions options = Options(program, {"2"});
  options.input = {{200, "x"}, {100, "Y", "Press Y"}, {300, "n", "Test Stop\r\n\r\n"}};
  RunResult run = RunProgram(options);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> lines = ConsoleLines(run.output);
  EXPECT_TRUE(InOrder(lines, {"Iperf Ready", "Test Start", "Test Stop",
                              "Press Y to test again, N to exit. ", "Test Start", "Test Stop"}))
      << run.output;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Iperf Ready"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Test Start"), 2);
  // The prompt is not shown again for the second test's end: once per cycle.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Press Y to test again, N to exit. "), 2);
  // Typed at once, Y starts the next stream a second later: the relay's
  // iperf is done with the first test's session by then.
  std::vector<double> triggers;
  for (const ReferenceTestServer::LoggedRequest& request : server_.Requests()) {
    if (request.head.starts_with("GET /iperftest.php")) triggers.push_back(request.time);
  }
  ASSERT_EQ(triggers.size(), 2u);
  // 2 s of test, 500 ms after it, the prompt, 100 ms to type Y, 1 s before
  // the next trigger.
  EXPECT_GE(triggers[1] - triggers[0], 3.5) << run.output;
}

TEST_F(ControllerRun, StartUpEndsTheLeftoversOfAnEarlierRun) {
  ASSERT_TRUE(StartServer({"--fault", "other-network"}));
  std::string program = InstallPrograms();
  WriteSettings();
  std::vector<std::unique_ptr<RunningProgram>> stale;
  for (const char* name : {"iperf", "flowgauge"}) {
    RunOptions leftover;
    leftover.argv = {tree_.Install(BuiltProgram("child_helper"), name), "sleep:30000"};
    stale.push_back(std::make_unique<RunningProgram>(leftover));
    ASSERT_TRUE(stale.back()->started());
    // Until its exec the child still runs the test's own program: the
    // controller could not find it by name yet.
    const std::string exe = "/proc/" + std::to_string(stale.back()->pid()) + "/exe";
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code error;
      return std::filesystem::read_symlink(exe, error).filename() == name;
    })) << name
        << " did not start";
  }
  RunOptions options = Options(program, {"30"});
  options.input = {{100, "\n", "Error! "}};
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.exitCode, 0);
  for (const auto& leftover : stale) {
    EXPECT_NE(leftover->WaitForExit(std::chrono::seconds(10)), -1)
        << "a stale process survived the start-up";
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> serverOptions;
  std::string parameter;
  std::string settings;
  const char* standIn;  // a stand-in for the address list, or nullptr
  bool emptyIperf;
  const char* message;
};

TEST_F(ControllerRun, EveryRefusalEndsThroughTheFatalExit) {
  const Refusal refusals[] = {
      // A refusing or silent server: the controller's faults (fault_matrix_test.cc).
      {"wrong order",
       {"--fault", "wrong-order"},
       "5",
       "",
       nullptr,
       false,
       "Error! Network problem"},
      {"no address", {"--fault", "no-address"}, "5", "", nullptr, false, "Error! Network problem"},
      {"short address",
       {"--fault", "short-address"},
       "5",
       "",
       nullptr,
       false,
       "Error! Network problem"},
      {"other network",
       {"--fault", "other-network"},
       "5",
       "",
       nullptr,
       false,
       "Error! For Ostra FTTX network only"},
      {"address not here",
       {},
       "5",
       "",
       "echo 'inet 192.0.2.9/24'",
       false,
       "Error! Public IP is required"},
      {"empty iperf", {}, "5", "", nullptr, true, "Error! Iperf Not found"},
      {"bad setting", {}, "5", "probe_text=abc\n", nullptr, false, "Error! Bad setting probe_text"},
      {"typo in a key",
       {},
       "5",
       "test_sever_url=http://127.0.0.1:1\n",
       nullptr,
       false,
       "Error! Bad setting test_sever_url"},
      {"a line without =",
       {},
       "5",
       "probe_text KELMP and a long tail after it\n",
       nullptr,
       false,
       "Error! Bad setting probe_text KELMP and a long tail"},
      {"negative duration", {}, "-1", "", nullptr, false, "Error! Bad test time"},
      {"huge duration", {}, "4294967", "", nullptr, false, "Error! Bad test time"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    server_.Stop();
    ASSERT_TRUE(StartServer(refusal.serverOptions));
    tree_.Clear();
    std::string program = InstallPrograms();
    WriteSettings(refusal.settings);
    if (refusal.standIn) tree_.AddStandIn("ip", refusal.standIn);
    if (refusal.emptyIperf) std::ofstream(tree_.work / "iperf");

    RunOptions options = Options(program, {refusal.parameter});
    options.input = {{100, "\n", "Error! "}};
    RunResult run = RunProgram(options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    // An empty line, the message, and nothing after it.
    std::string expected = std::string("\r\n") + refusal.message + "\r\n";
    EXPECT_TRUE(run.output.ends_with(expected)) << run.output;
  }
}

TEST_F(ControllerRun, SettingsSavedWithAByteOrderMarkApply) {
  ASSERT_TRUE(StartServer());
  std::string program = InstallPrograms();
  // The server's URL is the first key: behind the mark it would be unknown.
  std::ofstream(tree_.bin / "linecheck.ini")
      << "\xEF\xBB\xBFtest_server_url=" << server_.BaseUrl()
      << "\r\nprobe_text=KELMP\r\nresults_url=http://127.0.0.1:1/raruzadizuvavavir.php\r\n";
  RunOptions options = Options(program, {"1"});
  options.input = {{100, "n", "Press Y to test again, N to exit. "}};
  RunResult run = RunProgram(options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output.find("Error!"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Press Y to test again, N to exit. "), std::string::npos) << run.output;
}

TEST_F(ControllerRun, HandshakeWithoutTheProbeReportsTheFirewall) {
  for (const char* fault : {"no-probe", "wrong-probe"}) {
    SCOPED_TRACE(fault);
    server_.Stop();
    ASSERT_TRUE(StartServer({"--fault", fault}));
    tree_.Clear();
    std::string program = InstallPrograms();
    WriteSettings();
    RunOptions options = Options(program, {"5"});
    options.environment["LINECHECK_TEST_TIMINGS"] =
        "handshakePoll=20,probeTimeout=3000,fetchTimeout=3000";
    options.input = {{100, "\n", "Test failed"}};
    RunResult run = RunProgram(options);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find(
                  "Checking Iperf port " + std::string(50, '.') +
                  " failed\r\nPlease close firewall or allow UDP port 5001\r\nTest failed\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Iperf Ready"), std::string::npos);
  }
}

TEST_F(ControllerRun, DialogAnswersSettleTheDuration) {
  struct Case {
    std::string typed;
    std::string duration;
  } cases[] = {{"\n", "60"},     {"59\n", "60"}, {" 90\n", " 90"}, {"61x\n", "61x"},
               {"$3C\n", "$3C"}, {"q\n", "10"},  {"Q\n", "60"},    {"-5\n", "60"}};
  ASSERT_TRUE(StartServer({"--fault", "other-network"}));
  std::string program = InstallPrograms();
  WriteSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    RunOptions options = Options(program, {});
    options.input = {{100, c.typed, "[60] "}};
    options.input.push_back({100, "\r", "Error! "});
    RunOptions terminal = options;
    terminal.output = OutputTo::Terminal;
    RunResult run = RunProgram(terminal);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(
        run.output.find("\x1b]0;Ostra Revod Over Ovev 1.0 Test time " + c.duration + " seconds "),
        std::string::npos)
        << run.output;
  }
}

class HandOver : public ControllerRun {
 protected:
  // The follow-up program leaves "ran-checked" in its working directory (TEMP).
  std::string FollowUpSource() { return BuiltProgram("launch_identity_checked"); }
  fs::path Marker() { return tree_.temp / "ran-checked"; }
  fs::path Cached() { return tree_.temp / "Quickrate"; }
  bool FollowUpRan() {
    return WaitUntil([&] { return fs::exists(Marker()); }, std::chrono::seconds(3));
  }
  size_t Downloads() {
    size_t count = 0;
    for (const std::string& head : server_.RequestHeads()) {
      count += head.starts_with("GET /dl/Quickrate.exe HTTP/1.1\r\n");
    }
    return count;
  }
  RunResult RunHandOver(const std::string& digest, const std::string& timings = kShortTimings) {
    std::string program = InstallPrograms("Linecheck");
    WriteSettings("followup_sha256=" + digest + "\n");
    RunOptions options = Options(program, {"1"});
    options.environment["LINECHECK_TEST_TIMINGS"] = timings;
    return RunProgram(options);
  }
};

TEST_F(HandOver, FetchesChecksAndStartsTheFollowUpProgram) {
  ASSERT_TRUE(StartServer({"--follow-up", FollowUpSource()}));
  RunResult run = RunHandOver(Sha256OfFile(FollowUpSource()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_TRUE(FollowUpRan());
  EXPECT_EQ(Sha256OfFile(Cached().string()), Sha256OfFile(FollowUpSource()));
  EXPECT_NE(fs::status(Cached()).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The hand-over replaces the prompt.
  EXPECT_EQ(run.output.find("Press Y"), std::string::npos);
  EXPECT_GE(run.elapsedMs, 1500) << "the controller must wait while the follow-up program runs";
}

TEST_F(HandOver, AMatchingCopyIsStartedWithoutARequest) {
  ASSERT_TRUE(StartServer({"--follow-up", FollowUpSource()}));
  fs::copy_file(FollowUpSource(), Cached());
  fs::permissions(Cached(), fs::perms::owner_read | fs::perms::owner_write);
  RunResult run = RunHandOver(Sha256OfFile(FollowUpSource()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_TRUE(FollowUpRan());
}

TEST_F(HandOver, AMismatchIsDeletedAndNeverStarted) {
  ASSERT_TRUE(StartServer({"--follow-up", FollowUpSource()}));
  // A hand-over wait far longer than the rest of the run: had the
  // controller waited, the run could not end before it.
  RunResult run = RunHandOver(std::string(64, 'a'),
                              "beforeRelay=100,beforeFirstTest=100,handOver=60000,"
                              "probeTimeout=3000,fetchTimeout=3000");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_FALSE(FollowUpRan());
  EXPECT_FALSE(fs::exists(Cached()));
  EXPECT_LT(run.elapsedMs, 60000) << "no hand-over wait without a started program";
}

TEST_F(HandOver, NothingToFetchMeansNothingStarted) {
  ASSERT_TRUE(StartServer());
  RunResult run = RunHandOver(Sha256OfFile(FollowUpSource()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(FollowUpRan());
  EXPECT_FALSE(fs::exists(Cached()));
}

TEST_F(HandOver, AScriptFollowUpWithAMatchingDigestRuns) {
  const fs::path script = tree_.root / "follow-up.sh";
  // It leaves the marker the compiled stand-in leaves.
  std::ofstream(script) << "#!/bin/sh\necho checked > ran-checked\n";
  ASSERT_TRUE(StartServer({"--follow-up", script.string()}));
  RunResult run = RunHandOver(Sha256OfFile(script.string()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_TRUE(FollowUpRan());
  EXPECT_GE(run.elapsedMs, 1500) << "the controller must wait while the follow-up program runs";
}

TEST_F(HandOver, WithoutADigestThePromptIsOfferedAndNothingFetched) {
  ASSERT_TRUE(StartServer({"--follow-up", FollowUpSource()}));
  std::string program = InstallPrograms("Linecheck");
  WriteSettings("followup_sha256=\n");
  RunOptions options = Options(program, {"1"});
  options.input = {{100, "n", "Press Y to test again, N to exit. "}};
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.timedOut);
  EXPECT_NE(run.output.find("Press Y to test again, N to exit. \r\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_FALSE(fs::exists(Cached()));
  EXPECT_FALSE(FollowUpRan());
}

}  // namespace
