// linecheck-test-server: the operator's test server for the line check.
//
//   linecheck-test-server --config FILE        serve
//   linecheck-test-server --check-config FILE  print the settings as read
//
// Prints one JSON object per line for each event, the first
// {"event":"listening","listen":"ADDRESS:PORT",...} once it accepts.
// SIGTERM or SIGINT drains and exits 0; SIGHUP reads the file again.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <variant>

#include "test_server/event_line.h"
#include "test_server/http_listener.h"
#include "test_server/server.h"
#include "test_server/server_settings.h"
#include "test_server/settings_file.h"

namespace {

constexpr int kBadUsage = 2;
constexpr int kBadSettings = 2;
constexpr int kCannotListen = 1;
constexpr int kCannotKeepRecords = 1;

void Usage() {
  std::fputs(
      "usage: linecheck-test-server --config FILE\n"
      "       linecheck-test-server --check-config FILE\n",
      stderr);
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
  auto loaded = LoadServerSettings(path);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    std::fprintf(stderr, "linecheck-test-server: %s\n", error->c_str());
    return kBadSettings;
  }
  ServerSettings settings = std::get<ServerSettings>(std::move(loaded));
  if (option == "--check-config") {
    std::fputs(DescribeSettings(settings).c_str(), stdout);
    return 0;
  }

  // A client that goes away mid-answer must not end the server.
  signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  auto server = std::make_shared<TestServer>(io, std::move(settings), path);
  server->HandleSignals();
  std::string error;
  if (!server->OpenRecords(error)) {
    std::fprintf(stderr, "linecheck-test-server: stream records: %s\n", error.c_str());
    return kCannotKeepRecords;
  }
  const std::string bound = StartHttpListener(io, server, error);
  if (bound.empty()) {
    std::fprintf(stderr, "linecheck-test-server: cannot listen on %s:%u: %s\n",
                 server->settings().listenAddress.c_str(), server->settings().listenPort,
                 error.c_str());
    return kCannotListen;
  }
  // The first line: tools wait for it to learn the port.
  server->Log(EventLine("listening").Add("listen", bound).Add("config", path));
  server->FitDescriptorLimit();
  io.run();
  return 0;
}
