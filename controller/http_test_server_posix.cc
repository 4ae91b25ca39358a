/*
 * Starts a Python test server as a child process, learns its port from the first line it prints,
 * and reads back the requests it logged. The constructor creates a temporary log file, spawns the
 * server with its output on a pipe and parses the port; any early return leaves the port 0, which
 * callers see through started(). The log file is the only channel for request heads, and the
 * destructor stops the child before deleting it.
 */
#include "controller/http_test_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

// Bounds the whole wait for the first line, not each read.
constexpr int kStartTimeoutMs = 10000;

// Collects 6 bits per character and emits a byte once 8 are there. "TWFu" starts with 19 and 22:
// 12 bits, giving 'M' with 4 left over for the next byte. Characters outside the alphabet, the
// padding '=' included, are skipped.
std::string DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

// Reads the server's first line ("listening on HOST:PORT") within the limit.
std::string ReadFirstLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  // The line may arrive in pieces, so reading goes on until a line feed. On timeout, error or end
  // of output the caller gets what came so far.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count <= 0) break;
    line.append(buffer, static_cast<size_t>(count));
  }
  return line;
}

}  // namespace

ReferenceServer::ReferenceServer(const std::vector<std::string>& options) {
  char logTemplate[] = "/tmp/linecheck_http_log_XXXXXX";
  int logFd = mkstemp(logTemplate);
  if (logFd < 0) return;
  // Only the name is needed from here on; the server gets it through "--log".
  close(logFd);
  logPath_ = logTemplate;

  std::vector<std::string> arguments = {
      LINECHECK_PYTHON, LINECHECK_TEST_SERVER_SCRIPT, "--host", "127.0.0.1", "--port", "0", "--log",
      logPath_};
  arguments.insert(arguments.end(), options.begin(), options.end());
  // These pointers refer to the strings in `arguments`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int output[2];
  if (pipe(output) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, output[1]);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that exits early ends the read at once instead of
  // letting it run to the timeout.
  close(output[1]);
  if (failed != 0) {
    close(output[0]);
    return;
  }
  // Stored before the port is known, so the destructor also ends a server that never reported one.
  processId_ = pid;
  std::string line = ReadFirstLine(output[0]);
  close(output[0]);
  size_t colon = line.rfind(':');
  if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
    port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }
}

ReferenceServer::~ReferenceServer() {
  if (processId_ > 0) {
    kill(processId_, SIGTERM);
    int status = 0;
    // Allows about 5 seconds (100 x 50 ms) for a normal exit, then kills. waitpid also reaps the
    // child, so no zombie stays behind.
    for (int tries = 0; tries < 100; ++tries) {
      if (waitpid(processId_, &status, WNOHANG) == processId_) {
        processId_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (processId_ > 0) {
      kill(processId_, SIGKILL);
      waitpid(processId_, &status, 0);
    }
  }
  if (!logPath_.empty()) unlink(logPath_.c_str());
}

std::string ReferenceServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the log from the start on each call, so the result grows as the server logs more requests.
std::vector<std::string> ReferenceServer::RequestHeads() const {
  std::vector<std::string> heads;
  std::ifstream log(logPath_);
  std::string line;
  constexpr std::string_view kKey = "\"head_base64\": \"";
  while (std::getline(log, line)) {
    if (line.find("\"kind\": \"request\"") == std::string::npos) continue;
    size_t start = line.find(kKey);
    if (start == std::string::npos) continue;
    start += kKey.size();
    heads.push_back(
        DecodeBase64(std::string_view(line).substr(start, line.find('"', start) - start)));
  }
  return heads;
}
