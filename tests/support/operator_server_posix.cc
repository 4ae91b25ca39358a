/*
 * Runs the test server as a child process: Start writes its settings file, launches it and learns
 * its real port from its output, which is how port 0 works. Stop ends it and discards the
 * collected output.
 */
#include "tests/support/operator_server_posix.h"

#include <fstream>

#include "tests/support/build_paths_posix.h"
#include "tests/support/wait_until.h"

namespace testsupport {

OperatorTestServer::~OperatorTestServer() { Stop(); }

bool OperatorTestServer::Start(const std::vector<std::string>& settings,
                               const std::string& settingsPath, const std::string& host,
                               uint16_t port, const std::vector<std::string>& prefix) {
  Stop();
  port_ = 0;
  {
    // The inner scope closes the file, so every setting is written out before the server is
    // started.
    std::ofstream file(settingsPath, std::ios::trunc);
    file << "listen=" << host << ":" << port << "\n";
    // No balancer watches it: SIGTERM ends it without the health checks'
    // grace time, unless the caller sets one (a later line wins).
    file << "drain_seconds=0\n";
    for (const std::string& line : settings) file << line << "\n";
    if (!file) return false;
  }
  RunOptions options;
  options.argv = prefix;
  options.argv.insert(options.argv.end(),
                      {BuiltProgram("linecheck-test-server"), "--config", settingsPath});
  server_ = std::make_unique<RunningProgram>(options);
  port_ = AnnouncedPort(*server_, host, std::chrono::seconds(10));
  // After a failed start the server object stays, so Output() can still show what it printed.
  return port_ != 0;
}

void OperatorTestServer::Stop() {
  if (server_) server_->Terminate(std::chrono::seconds(10));
  server_.reset();
}

std::string OperatorTestServer::Output() const { return server_ ? server_->Output() : ""; }

}  // namespace testsupport
