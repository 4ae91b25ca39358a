// Test support: what the Windows programs' end-to-end tests under Wine share.
// Each test has a scratch tree and a Wine prefix of its own (sockets live in
// the wineserver, and one of another prefix in another network namespace
// would bind the ports there), the reference test and results servers,
// optionally in a network namespace of its own with datagrams dropped as on
// a line, and the settings file the programs read.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/reference_server_posix.h"
#include "tests/support/running_program_posix.h"

class WineLineFixture : public ::testing::Test {
 protected:
  /// Skips without a Windows build; makes the scratch tree (with
  /// "uploads") and copies the template prefix into it.
  void SetUp() override;
  void TearDown() override;

  /// A network namespace of the test's own, with loopback up; every later
  /// server and run of the test is placed in it.
  void UseOwnNetwork();
  /// The command prefix that runs a program in the test's network.
  std::vector<std::string> InNetwork() const;
  /// Drops `percent` % of the measurement stream's datagrams at random (the
  /// handshake's short probe datagrams pass).
  void DropStreamDatagrams(int percent);

  /// The reference test server with `testServerOptions` and the results
  /// service, in the test's network; writes the settings for both.
  void StartServers(const std::vector<std::string>& testServerOptions);
  /// linecheck.ini in `folder_`: the test server, `resultsUrl` and `more`
  /// (whole lines).
  void WriteSettings(const std::string& resultsUrl, const std::string& more = "");

  /// The environment of a Windows program of the test: the test's prefix,
  /// no Wine debug output, no debugger, and `more` ("NAME=value").
  std::vector<std::string> WineEnvironment(const std::vector<std::string>& more = {}) const;

  /// After the end of a run: the programs, iperf and wget have ended, the
  /// test's wineserver went with them and UDP port 5001 is free again.
  void ExpectNothingLeftRunning();

  std::filesystem::path root_;    // the test's scratch tree
  std::filesystem::path folder_;  // where the programs and linecheck.ini lie (root_ by default)
  std::filesystem::path prefix_;
  std::string namespace_;
  ReferenceTestServer testServer_;
  std::unique_ptr<relaytest::ResultsServer> results_;
  std::string moreSettings_;  // lines StartServers adds to linecheck.ini
};
