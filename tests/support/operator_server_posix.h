// Test support: the operator's test server (build/test_server/
// linecheck-test-server) as a process of the test, with a settings file of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_runner_posix.h"

namespace testsupport {

class OperatorTestServer {
 public:
  OperatorTestServer() = default;
  ~OperatorTestServer();
  OperatorTestServer(const OperatorTestServer&) = delete;
  OperatorTestServer& operator=(const OperatorTestServer&) = delete;

  /// Writes `settingsPath` (listen on `host`:`port`, then `settings`, one
  /// `key=value` each) and starts the server behind `prefix` (e.g. "ip
  /// netns exec NAME"); false when it did not report its port within 10 s.
  bool Start(const std::vector<std::string>& settings, const std::string& settingsPath,
             const std::string& host = "127.0.0.1", uint16_t port = 0,
             const std::vector<std::string>& prefix = {});
  void Stop();

  uint16_t port() const { return port_; }
  /// What the server printed so far: its address line and event lines.
  std::string Output() const;

 private:
  std::unique_ptr<RunningProgram> server_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
