// The console closed (a hang-up) while the controller polls for the probe
// datagram: the release on the watcher thread and the handshake on the main
// thread meet over the UDP socket. The port is freed, the process ends by
// the hang-up, and, in the ThreadSanitizer build (scripts/test-tsan.sh),
// no data race is reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/console_text.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"

using namespace testsupport;

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Race reports of a sanitized build go to files here; other builds ignore it.
std::string SanitizerReports(const fs::path& directory) {
  std::string found;
  if (!fs::exists(directory)) return found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    found += entry.path().filename().string() + ":\n" + ReadFile(entry.path()) + "\n";
  }
  return found;
}

TEST(HangUp, DuringTheHandshakePollsReleasesThePortOnce) {
  ProgramTree tree("hangup");
  // The probe never comes: the controller keeps polling until it is hung up.
  ReferenceTestServer server;
  ASSERT_TRUE(server.Start({"--fault", "no-probe"}, (tree.root / "requests.log").string()));
  std::string program = tree.InstallController("lc_hangup");
  tree.WriteSettings(server.BaseUrl());
  const fs::path reports = tree.root / "sanitizer";
  fs::create_directories(reports);

  struct Case {
    const char* name;
    const char* awaited;  // how far the polls have gone before the hang-up
  } const kCases[] = {
      {"at the first poll", "Checking Iperf port ."},
      {"after a few polls", "Checking Iperf port ....."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(UdpPortIsFree(5001));
    RunOptions options;
    options.argv = {program, "5"};
    options.environment = BaseEnvironment("/usr/sbin:/usr/bin:/sbin:/bin");
    options.environment["TEMP"] = tree.temp.string();
    options.environment["LINECHECK_TEST_TIMINGS"] =
        "handshakePoll=100,probeTimeout=3000,fetchTimeout=3000";
    options.environment["TSAN_OPTIONS"] = "log_path=" + (reports / "tsan").string();
    options.inheritEnvironment = false;
    options.workingDirectory = tree.work.string();
    options.output = OutputTo::Terminal;
    RunningProgram run(options);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitForOutput(c.awaited, seconds(30))) << StripEscapes(run.Output());
    ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
    int status = run.WaitForExit(seconds(10));

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status << "\n"
                                                                   << StripEscapes(run.Output());
    EXPECT_TRUE(UdpPortIsFree(5001)) << "the handshake socket outlived the process";
    EXPECT_EQ(run.Output().find("failed"), std::string::npos) << StripEscapes(run.Output());
    std::string raceReports = SanitizerReports(reports);
    EXPECT_TRUE(raceReports.empty()) << raceReports.substr(0, 4000);
  }
  EXPECT_TRUE(ProcessesStillUnder(tree.root.string()).empty());
}

}  // namespace
