// Test support: what the Windows programs' end-to-end tests under Wine
// share. Each test unpacks the Windows bundle as a customer does and runs
// the programs from its folder; it has a program tree and a Wine prefix of
// its own (sockets live in the wineserver, and one of another prefix in
// another network namespace would bind the ports there), the reference test
// and results servers, optionally in a network namespace of its own with
// datagrams dropped as on a line, and the settings file the programs read.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/operator_server_posix.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/results_server_posix.h"

namespace testsupport {

class WineLineFixture : public ::testing::Test {
 protected:
  static constexpr char kOperatorServerName[] = "ts-line";

  /// Skips without the Windows bundle; unpacks it into the tree, makes
  /// "uploads" there and copies the template prefix into it.
  void SetUp() override;
  void TearDown() override;

  /// The scripted stand-in of the Windows build as iperf.exe, for tests of
  /// the controller's side; skips without the Windows build.
  void UseScriptedIperf();
  /// The customer's temporary directory, as Windows' TEMP: C:\ + `name`,
  /// made in the test's prefix.
  void UseTemporaryDirectory(const std::string& name);

  /// A network namespace of the test's own, with loopback up; every later
  /// server and run of the test is placed in it.
  void UseOwnNetwork();
  /// A line of tools/line_network.sh (`options`) under a name of the
  /// test's own, on the kernel's settings: the programs run on its customer
  /// host (203.0.113.2), the servers of StartOperatorServers on its server
  /// host (198.51.100.1).
  void UseLine(const std::string& options);
  /// The operator's test server (the customer's network, stream records
  /// kept under kOperatorServerName, then `settings`) and the results
  /// service, which collects them, on the line's server host; writes
  /// linecheck.ini for both.
  void StartOperatorServers(const std::vector<std::string>& settings);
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
  /// Runs Linecheck.exe with a 5-second test on a pseudo-terminal, typing
  /// `input`.
  RunResult RunLinecheck(std::vector<InputStep> input);

  /// After the end of a run: the programs, iperf and wget have ended, the
  /// test's wineserver went with them and UDP port 5001 is free again.
  void ExpectNothingLeftRunning();
  /// wget wrote the server's answer to Windows' null device, not to a file
  /// named NUL, and read the body from the one upload body file, which lies
  /// in `temporary` (the customer's TEMP), holding the upload `upload`.
  void ExpectWgetKeptToItsPlaces(const std::filesystem::path& temporary, const std::string& upload);
  /// Every file under the test's tree (the folder, the prefix and its drive
  /// C:) whose name is `name`, letter case ignored.
  std::vector<std::filesystem::path> FilesNamed(const std::string& name) const;

  ProgramTree tree_{"wine_" + CurrentTestName()};
  std::filesystem::path folder_;  // the unpacked bundle's folder
  std::filesystem::path prefix_;
  std::string namespace_;
  ReferenceTestServer testServer_;
  OperatorTestServer operatorServer_;
  std::string line_;  // the name of the test's line, when it has one
  std::unique_ptr<ResultsServer> results_;
};

}  // namespace testsupport
