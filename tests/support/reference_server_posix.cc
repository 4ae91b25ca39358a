/*
 * Runs the scripted Python server as a background process and reads back the requests it logs.
 * Start builds the command, launches it and takes the port from the server's announcement;
 * Requests parses the log file afresh at each call, so it also works while the server runs. Start
 * ends an earlier server first, and the destructors go through Stop, so one object has at most one
 * server.
 */
#include "tests/support/reference_server_posix.h"

#include <fstream>

#include "tests/support/build_paths_posix.h"
#include "tests/support/wait_until.h"

namespace testsupport {

namespace {

// Collects six bits per character and emits a byte whenever eight are there: after "TW" value is
// 1238 with 12 bits, and 1238 >> 4 gives 77, 'M'. Decoding ends at the first character outside the
// alphabet, which includes the '=' padding; leftover bits are dropped.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    size_t digit = kAlphabet.find(c);
    if (digit == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return bytes;
}

}  // namespace

ReferenceTestServer::~ReferenceTestServer() { Stop(); }

bool ReferenceTestServer::Start(const std::vector<std::string>& options, const std::string& logPath,
                                const std::string& host, uint16_t port,
                                const std::vector<std::string>& prefix) {
  Stop();
  logPath_ = logPath;
  host_ = host;
  port_ = 0;
  std::vector<std::string> command = prefix;
  for (const std::string& part :
       {PythonProgram(), SourceRoot() + "/tests/support/fault_test_server.py",
        std::string("--host"), host, std::string("--port"), std::to_string(port),
        std::string("--log"), logPath}) {
    command.push_back(part);
  }
  command.insert(command.end(), options.begin(), options.end());
  RunOptions run;
  run.argv = command;
  server_ = std::make_unique<RunningProgram>(run);
  port_ = AnnouncedPort(*server_, host, std::chrono::seconds(30));
  return port_ != 0;
}

void ReferenceTestServer::Stop() {
  if (server_) server_->Terminate(std::chrono::seconds(10));
  server_.reset();
}

std::vector<ReferenceTestServer::LoggedRequest> ReferenceTestServer::Requests() const {
  std::vector<LoggedRequest> requests;
  std::ifstream log(logPath_);
  std::string line;
  const std::string timeKey = "\"time\": ";
  const std::string headKey = "\"head_base64\": \"";
  while (std::getline(log, line)) {
    // A match on the text, not a JSON parse: the keys need exactly one space after the colon.
    // Lines of another kind or without both fields are skipped.
    if (line.find("\"kind\": \"request\"") == std::string::npos) continue;
    size_t time = line.find(timeKey);
    size_t head = line.find(headKey);
    if (time == std::string::npos || head == std::string::npos) continue;
    head += headKey.size();
    // stod takes the number at the front and ignores the rest of the line.
    requests.push_back({std::stod(line.substr(time + timeKey.size())),
                        DecodeBase64(line.substr(head, line.find('"', head) - head))});
  }
  return requests;
}

std::vector<std::string> ReferenceTestServer::RequestHeads() const {
  std::vector<std::string> heads;
  for (LoggedRequest& request : Requests()) heads.push_back(std::move(request.head));
  return heads;
}

LoopbackTestServer::LoopbackTestServer(const std::vector<std::string>& options)
    : logDirectory_("lc_requests_") {
  Start(options, (logDirectory_.path / "requests.log").string());
}

// The server ends before its log's directory goes.
LoopbackTestServer::~LoopbackTestServer() { Stop(); }

}  // namespace testsupport
