// Test support: the scripted test server with fault modes
// (tests/support/fault_test_server.py) as a process of the test, on
// loopback or in a network namespace, with its request log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_runner_posix.h"
#include "tests/support/scratch_directory.h"

namespace testsupport {

class ReferenceTestServer {
 public:
  ReferenceTestServer() = default;
  ~ReferenceTestServer();
  ReferenceTestServer(const ReferenceTestServer&) = delete;
  ReferenceTestServer& operator=(const ReferenceTestServer&) = delete;

  /// Starts the server on `host` (port 0: a free one), its command behind
  /// `prefix` (e.g. "ip netns exec NAME"); false when it did not report its
  /// port within 30 s (a loaded machine starts Python slowly).
  bool Start(const std::vector<std::string>& options, const std::string& logPath,
             const std::string& host = "127.0.0.1", uint16_t port = 0,
             const std::vector<std::string>& prefix = {});
  void Stop();

  uint16_t port() const { return port_; }
  std::string BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

  struct LoggedRequest {
    double time;       // when it came, in seconds of the system clock
    std::string head;  // exactly as it came
  };
  /// The requests received so far, in order.
  std::vector<LoggedRequest> Requests() const;
  /// Their heads alone.
  std::vector<std::string> RequestHeads() const;

 private:
  std::unique_ptr<RunningProgram> server_;
  uint16_t port_ = 0;
  std::string host_;
  std::string logPath_;
};

/// A server on 127.0.0.1 started at construction, with a request log of
/// its own that goes with it.
class LoopbackTestServer : public ReferenceTestServer {
 public:
  explicit LoopbackTestServer(const std::vector<std::string>& options);
  ~LoopbackTestServer();

  /// True once the server reported the port it listens on.
  bool started() const { return port() != 0; }

 private:
  ScratchDirectory logDirectory_;
};

}  // namespace testsupport
