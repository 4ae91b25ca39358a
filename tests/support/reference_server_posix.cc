#include "tests/support/reference_server_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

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

std::string SourceRoot() { return LINECHECK_SOURCE_ROOT; }

bool ReferenceTestServer::Start(const std::vector<std::string>& options, const std::string& logPath,
                                const std::string& host, uint16_t port,
                                const std::vector<std::string>& prefix) {
  logPath_ = logPath;
  host_ = host;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(output[1], 1);
    // Debian's interpreter: a version manager's shim on PATH would cost a
    // second per start.
    std::vector<std::string> args = prefix;
    for (const std::string& a :
         {std::string(LINECHECK_PYTHON), SourceRoot() + "/tools/reference_test_server.py",
          std::string("--host"), host, std::string("--port"), std::to_string(port),
          std::string("--log"), logPath}) {
      args.push_back(a);
    }
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  std::string seen;
  const std::string marker = "listening on " + host + ":";
  for (int waited = 0; waited < 10000 && seen.find('\n', seen.find(marker)) == std::string::npos;) {
    struct pollfd ready = {output[0], POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) {
      waited += 100;
      continue;
    }
    char buffer[256];
    ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<size_t>(got));
  }
  close(output[0]);
  size_t at = seen.find(marker);
  if (at == std::string::npos) return false;
  port_ = static_cast<uint16_t>(std::stoi(seen.substr(at + marker.size())));
  return true;
}

void ReferenceTestServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> ReferenceTestServer::RequestHeads() const {
  std::vector<std::string> heads;
  std::ifstream log(logPath_);
  std::string line;
  const std::string key = "\"head_base64\": \"";
  while (std::getline(log, line)) {
    if (line.find("\"kind\": \"request\"") == std::string::npos) continue;
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    heads.push_back(DecodeBase64(line.substr(at, line.find('"', at) - at)));
  }
  return heads;
}

namespace {

std::string FreshLogPath() {
  static std::atomic<int> serial{0};
  // The temporary directory: a world of the test's own has its own.
  return (std::filesystem::temp_directory_path() /
          ("lc_requests_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".log"))
      .string();
}

}  // namespace

LoopbackTestServer::LoopbackTestServer(const std::vector<std::string>& options)
    : ownLog_(FreshLogPath()) {
  std::remove(ownLog_.c_str());
  Start(options, ownLog_);
}

LoopbackTestServer::~LoopbackTestServer() {
  Stop();
  std::remove(ownLog_.c_str());
}
