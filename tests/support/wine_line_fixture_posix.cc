#include "tests/support/wine_line_fixture_posix.h"

#include <unistd.h>

#include <chrono>

#include "tests/support/build_paths_posix.h"
#include "tests/support/files.h"
#include "tests/support/leftovers_posix.h"

namespace testsupport {

namespace fs = std::filesystem;

void WineLineFixture::SetUp() {
  const std::string windowsBuild = WindowsBuildDir();
  if (!fs::exists(windowsBuild + "/controller/Linecheck.exe")) {
    GTEST_SKIP() << "no Windows build in " << windowsBuild << " (scripts/build-windows.sh)";
  }
  folder_ = tree_.bin;
  fs::create_directories(tree_.root / "uploads");
  const std::string wineTemplate = WineTemplatePrefix();
  ASSERT_TRUE(fs::exists(wineTemplate + "/system.reg"))
      << "no Wine template prefix in " << wineTemplate << " (tests/e2e/wine_template_prefix.sh)";
  prefix_ = tree_.root / "wine-prefix";
  fs::copy(wineTemplate, prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void WineLineFixture::TearDown() {
  testServer_.Stop();
  results_.reset();
  if (!namespace_.empty()) {
    RunCommand({"/bin/sh", "-c", "ip netns pids " + namespace_ + " | xargs -r kill -9"});
    RunCommand({"/usr/sbin/ip", "netns", "del", namespace_});
  }
  // The test's own wineserver, should a failed run have left it; the
  // prefix copy is large and tells nothing about a failure.
  std::error_code ignored;
  if (!prefix_.empty() && fs::exists(prefix_)) {
    RunCommand({"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "wineserver", "-k"},
               std::chrono::seconds(20));
    fs::remove_all(prefix_, ignored);
  }
  tree_.keep = HasFailure();
}

void WineLineFixture::InstallBuiltPrograms(const std::string& controllerName) {
  const std::string windowsBuild = WindowsBuildDir();
  controller_ = controllerName;
  tree_.Install(windowsBuild + "/controller/Linecheck.exe", controllerName);
  tree_.Install(windowsBuild + "/relay/Benchrelay.exe", "Benchrelay.exe");
  tree_.Install("/usr/bin/wget", "wget.exe");
}

void WineLineFixture::UseScriptedIperf() {
  fs::copy_file(WindowsBuildDir() + "/tests/relay_fake_iperf.exe", folder_ / "iperf.exe",
                fs::copy_options::overwrite_existing);
}

void WineLineFixture::UseWindowsIperf() {
  const std::string iperf = WindowsIperf();
  ASSERT_TRUE(fs::exists(iperf)) << "no Windows iperf in " << iperf
                                 << " (packaging/windows/build_iperf.sh)";
  fs::copy_file(iperf, folder_ / "iperf.exe", fs::copy_options::overwrite_existing);
}

void WineLineFixture::UseOwnNetwork() {
  namespace_ = "lcw-" + std::to_string(getpid());
  ASSERT_EQ(RunCommand({"/usr/sbin/ip", "netns", "add", namespace_}), 0);
  ASSERT_EQ(RunCommand({"/usr/sbin/ip", "-n", namespace_, "link", "set", "lo", "up"}), 0);
}

std::vector<std::string> WineLineFixture::InNetwork() const {
  if (namespace_.empty()) return {};
  return {"/usr/sbin/ip", "netns", "exec", namespace_};
}

// They are dropped on input, as on a line: a drop on output fails the
// sender's write, and iperf's client then ends its stream.
void WineLineFixture::DropStreamDatagrams(int percent) {
  ASSERT_FALSE(namespace_.empty());
  const std::string rules =
      "add table inet line\n"
      "add chain inet line in { type filter hook input priority 0; }\n"
      "add rule inet line in udp dport 5001 udp length > 100 "
      "numgen random mod 100 < " +
      std::to_string(percent) + " drop\n";
  WriteFile(tree_.root / "loss.nft", rules);
  ASSERT_EQ(RunCommand({"/usr/sbin/ip", "netns", "exec", namespace_, "nft", "-f",
                        (tree_.root / "loss.nft").string()}),
            0);
}

void WineLineFixture::StartServers(const std::vector<std::string>& testServerOptions,
                                   const std::string& moreSettings) {
  ASSERT_TRUE(testServer_.Start(testServerOptions, (tree_.root / "requests.log").string(),
                                "127.0.0.1", 0, InNetwork()));
  results_ = std::make_unique<ResultsServer>((tree_.root / "uploads").string(), FreeTcpPort(),
                                             InNetwork());
  ASSERT_TRUE(results_->ready());
  WriteSettings(results_->Url(), moreSettings);
}

void WineLineFixture::WriteSettings(const std::string& resultsUrl, const std::string& more) {
  WriteFile(folder_ / "linecheck.ini", "test_server_url=" + testServer_.BaseUrl() +
                                           "\nresults_url=" + resultsUrl + "\n" + more);
}

RunOptions WineLineFixture::WineOptions(const std::vector<std::string>& arguments) const {
  RunOptions options;
  options.argv = InNetwork();
  options.argv.insert(options.argv.end(),
                      {"/bin/bash", "-c", ". \"$0\" && exec \"$@\"",
                       SourceRoot() + "/scripts/wine-settings.sh", "/usr/bin/wine"});
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.workingDirectory = folder_.string();
  options.environment = {{"WINEPREFIX", prefix_.string()}};
  return options;
}

RunResult WineLineFixture::RunLinecheck(std::vector<InputStep> input) {
  RunOptions options = WineOptions({(folder_ / controller_).string(), "5"});
  options.environment["LINECHECK_TEST_TIMINGS"] = "beforeRelay=300,beforeFirstTest=300";
  options.input = std::move(input);
  options.timeoutMs = 240000;
  options.output = OutputTo::Terminal;
  return RunProgram(options);
}

void WineLineFixture::ExpectNothingLeftRunning() {
  EXPECT_EQ(RunCommand({"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "wineserver", "-w"},
                       std::chrono::seconds(30)),
            0)
      << "the test's wineserver did not end";
  EXPECT_EQ(ProcessesStillUnder(tree_.root.string(), 10000), std::vector<std::string>{});
  if (namespace_.empty()) {
    EXPECT_TRUE(UdpPortIsFree(5001));
  }
}

}  // namespace testsupport
