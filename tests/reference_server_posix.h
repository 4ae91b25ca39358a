// Test support: the reference test server (tools/test_server.py) as a
// process of the test, on loopback, with its request log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class ReferenceTestServer {
 public:
  ReferenceTestServer() = default;
  ~ReferenceTestServer() { Stop(); }
  ReferenceTestServer(const ReferenceTestServer&) = delete;
  ReferenceTestServer& operator=(const ReferenceTestServer&) = delete;

  /// Starts the server on 127.0.0.1 with a free port; false when it did not
  /// report its port within 10 s.
  bool Start(const std::vector<std::string>& options, const std::string& logPath);
  void Stop();

  uint16_t port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// The request heads received so far, exactly as they came, in order.
  std::vector<std::string> RequestHeads() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string logPath_;
};

/// The repository's root directory (where tools/ lies).
std::string SourceRoot();
