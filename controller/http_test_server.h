// Runs tools/test_server.py on loopback for one test: started with a free
// port and the given options, ended with SIGTERM when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ReferenceServer {
 public:
  /// `options` are added to the server's command line ("--fault", "chunked").
  explicit ReferenceServer(const std::vector<std::string>& options);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  /// True once the server printed the port it listens on.
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

  /// Every request head the server received so far, bytes as on the wire.
  std::vector<std::string> RequestHeads() const;

 private:
  std::string logPath_;
  int processId_ = -1;
  uint16_t port_ = 0;
};
