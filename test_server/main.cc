// linecheck-test-server: the operator's test server for the line check.
//
//   linecheck-test-server --config FILE        serve
//   linecheck-test-server --check-config FILE  print the settings as read
//
// Prints "listening on ADDRESS:PORT" once it accepts, then one JSON object
// per line for each event. SIGTERM or SIGINT drains and exits 0; SIGHUP
// reads the file again.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "test_server/event_line.h"
#include "test_server/http_listener.h"
#include "test_server/server.h"
#include "test_server/server_settings.h"

namespace {

constexpr int kBadUsage = 2;
constexpr int kBadSettings = 2;
constexpr int kCannotListen = 1;

void Usage() {
  std::fputs(
      "usage: linecheck-test-server --config FILE\n"
      "       linecheck-test-server --check-config FILE\n",
      stderr);
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    Usage();
    return kBadUsage;
  }
  const std::string option = argv[1];
  const std::string path = argv[2];
  if (option != "--config" && option != "--check-config") {
    Usage();
    return kBadUsage;
  }
  std::string text;
  if (!ReadFile(path, text)) {
    std::fprintf(stderr, "linecheck-test-server: %s: cannot read: %s\n", path.c_str(),
                 std::strerror(errno));
    return kBadSettings;
  }
  auto parsed = ParseServerSettings(text);
  if (auto* error = std::get_if<SettingsError>(&parsed)) {
    std::fprintf(stderr, "linecheck-test-server: %s: %s\n", path.c_str(),
                 DescribeSettingsError(*error).c_str());
    return kBadSettings;
  }
  ServerSettings settings = std::get<ServerSettings>(std::move(parsed));
  if (option == "--check-config") {
    std::fputs(DescribeSettings(settings).c_str(), stdout);
    return 0;
  }

  // A client that goes away mid-answer must not end the server.
  signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  auto server = std::make_shared<TestServer>(io, std::move(settings), path);
  server->HandleSignals();
  server->FitDescriptorLimit();
  std::string error;
  const std::string bound = StartHttpListener(io, server, error);
  if (bound.empty()) {
    std::fprintf(stderr, "linecheck-test-server: cannot listen on %s:%u: %s\n",
                 server->settings().listenAddress.c_str(), server->settings().listenPort,
                 error.c_str());
    return kCannotListen;
  }
  std::printf("listening on %s\n", bound.c_str());
  std::fflush(stdout);
  server->Log(EventLine("started").Add("listen", bound).Add("config", path));
  io.run();
  return 0;
}
