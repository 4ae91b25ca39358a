// Test support: what the Windows programs' end-to-end tests under Wine
// share. Each test has a program tree and a Wine prefix of its own (sockets
// live in the wineserver, and one of another prefix in another network
// namespace would bind the ports there), the reference test and results
// servers, optionally in a network namespace of its own with datagrams
// dropped as on a line, and the settings file the programs read.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_runner_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/results_server_posix.h"

namespace testsupport {

class WineLineFixture : public ::testing::Test {
 protected:
  /// Skips without a Windows build; makes "uploads" in the tree and copies
  /// the template prefix into it. The programs' folder is the tree's bin/.
  void SetUp() override;
  void TearDown() override;

  /// The programs of this build in the folder: Linecheck.exe as
  /// `controllerName`, Benchrelay.exe and Debian's wget as wget.exe (Wine
  /// starts Linux programs too); iperf.exe is the test's choice.
  void InstallBuiltPrograms(const std::string& controllerName);
  /// The scripted stand-in as iperf.exe, for tests of the controller's side.
  void UseScriptedIperf();
  /// A real Windows iperf 2, built from Debian's source package, as iperf.exe.
  void UseWindowsIperf();

  /// A network namespace of the test's own, with loopback up; every later
  /// server and run of the test is placed in it.
  void UseOwnNetwork();
  /// The command prefix that runs a program in the test's network.
  std::vector<std::string> InNetwork() const;
  /// Drops `percent` % of the measurement stream's datagrams at random (the
  /// handshake's short probe datagrams pass).
  void DropStreamDatagrams(int percent);

  /// The reference test server with `testServerOptions` and the results
  /// service, in the test's network; writes the settings for both and
  /// `moreSettings` (whole lines).
  void StartServers(const std::vector<std::string>& testServerOptions,
                    const std::string& moreSettings = "");
  /// linecheck.ini in the folder: the test server, `resultsUrl` and `more`
  /// (whole lines).
  void WriteSettings(const std::string& resultsUrl, const std::string& more = "");

  /// Runs `arguments` under Wine with the project's settings
  /// (scripts/wine-settings.sh) and the test's prefix, in the test's network,
  /// from the programs' folder.
  RunOptions WineOptions(const std::vector<std::string>& arguments) const;
  /// Runs `controller_` with a 5-second test on a pseudo-terminal, typing
  /// `input`.
  RunResult RunLinecheck(std::vector<InputStep> input);

  /// After the end of a run: the programs, iperf and wget have ended, the
  /// test's wineserver went with them and UDP port 5001 is free again.
  void ExpectNothingLeftRunning();

  ProgramTree tree_{"wine_" + CurrentTestName()};
  std::filesystem::path folder_;              // the programs and linecheck.ini (the tree's bin/)
  std::string controller_ = "Linecheck.exe";  // its name in the folder
  std::filesystem::path prefix_;
  std::string namespace_;
  ReferenceTestServer testServer_;
  std::unique_ptr<ResultsServer> results_;
};

}  // namespace testsupport
