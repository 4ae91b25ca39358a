// tests/support/wine_line_fixture_posix.h.
#include "tests/support/wine_line_fixture_posix.h"

#include <unistd.h>

#include <fstream>

#include "tests/support/build_paths_posix.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/scratch_directory.h"

namespace fs = std::filesystem;

void WineLineFixture::SetUp() {
  const std::string windowsBuild = WindowsBuildDir();
  if (!fs::exists(windowsBuild + "/controller/Linecheck.exe")) {
    GTEST_SKIP() << "no Windows build in " << windowsBuild << " (scripts/build-windows.sh)";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = MakeScratchDirectory(std::string("lc_wine_") + info->name() + "_");
  ASSERT_FALSE(root_.empty());
  folder_ = root_;
  fs::create_directories(root_ / "uploads");
  const std::string wineTemplate = WineTemplatePrefix();
  ASSERT_TRUE(fs::exists(wineTemplate + "/system.reg"))
      << "no Wine template prefix in " << wineTemplate << " (tests/e2e/wine_template_prefix.sh)";
  prefix_ = root_ / "wine-prefix";
  fs::copy(wineTemplate, prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void WineLineFixture::TearDown() {
  testServer_.Stop();
  results_.reset();
  if (!namespace_.empty()) {
    relaytest::RunCommand({"/bin/sh", "-c", "ip netns pids " + namespace_ + " | xargs -r kill -9"});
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
  if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ignored);
}

void WineLineFixture::UseOwnNetwork() {
  namespace_ = "lcw-" + std::to_string(getpid());
  ASSERT_EQ(relaytest::RunCommand({"/usr/sbin/ip", "netns", "add", namespace_}), 0);
  ASSERT_EQ(relaytest::RunCommand({"/usr/sbin/ip", "-n", namespace_, "link", "set", "lo", "up"}),
            0);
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
  std::ofstream(root_ / "loss.nft") << rules;
  ASSERT_EQ(relaytest::RunCommand({"/usr/sbin/ip", "netns", "exec", namespace_, "nft", "-f",
                                   (root_ / "loss.nft").string()}),
            0);
}

void WineLineFixture::StartServers(const std::vector<std::string>& testServerOptions) {
  ASSERT_TRUE(testServer_.Start(testServerOptions, (root_ / "requests.log").string(), "127.0.0.1",
                                0, InNetwork()));
  results_ = std::make_unique<relaytest::ResultsServer>((root_ / "uploads").string(),
                                                        relaytest::FreeTcpPort(), InNetwork());
  ASSERT_TRUE(results_->ready());
  WriteSettings(results_->Url(), moreSettings_);
}

void WineLineFixture::WriteSettings(const std::string& resultsUrl, const std::string& more) {
  std::ofstream(folder_ / "linecheck.ini") << "test_server_url=" << testServer_.BaseUrl() << "\n"
                                           << "results_url=" << resultsUrl << "\n"
                                           << more;
}

std::vector<std::string> WineLineFixture::WineEnvironment(
    const std::vector<std::string>& more) const {
  std::vector<std::string> environment = {"WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all",
                                          // No debugger: a crashed process ends instead of waiting
                                          // for one that nobody will ever look at.
                                          "WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d"};
  environment.insert(environment.end(), more.begin(), more.end());
  return environment;
}

void WineLineFixture::ExpectNothingLeftRunning() {
  EXPECT_EQ(
      relaytest::RunCommand({"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "wineserver", "-w"},
                            std::chrono::seconds(30)),
      0)
      << "the test's wineserver did not end";
  EXPECT_EQ(ProcessesStillUnder(root_.string(), 10000), std::vector<std::string>{});
  if (namespace_.empty()) {
    EXPECT_TRUE(UdpPortIsFree(5001));
  }
}
