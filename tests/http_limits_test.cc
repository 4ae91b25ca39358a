// FetchToFile against servers that never finish: a byte every so often in
// each body mode, a length of 2^63 - 1, endless chunks, an endless body
// without length, and a connect that nobody answers. Each request ends at
// its body cap or its deadline, says so, and leaves nothing open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/socket.h"
#include "controller/http.h"
#include "tests/support/scratch_directory.h"

using namespace testsupport;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

size_t OpenDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// One answer head, then body pieces sent one after another, each after a
// pause, until the client goes away or the server is stopped.
struct EndlessAnswer {
  const char* name;
  std::string head;
  std::string piece;
  int pauseMs;
};

class EndlessServer {
 public:
  explicit EndlessServer(const EndlessAnswer& answer) : answer_(answer) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char request[4096];
    (void)!recv(client, request, sizeof(request), 0);
    bool ok = send(client, answer_.head.data(), answer_.head.size(), MSG_NOSIGNAL) > 0;
    while (ok && !stop_) {
      ok = send(client, answer_.piece.data(), answer_.piece.size(), MSG_NOSIGNAL) > 0;
      if (answer_.pauseMs > 0) std::this_thread::sleep_for(milliseconds(answer_.pauseMs));
    }
    close(client);
  }

  EndlessAnswer answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string kChunk4k = "1000\r\n" + std::string(4096, 'c') + "\r\n";

TEST(FetchLimits, EveryEndlessAnswerEndsAtTheCapOrTheDeadline) {
  const ScratchDirectory scratch("lc_http_limits_");
  const fs::path target = scratch.path / "body";
  const FetchLimits limits{64 * 1024, 1500};
  struct Case {
    EndlessAnswer answer;
    bool fast;  // the cap ends it; otherwise the deadline
  } const kCases[] = {
      // A byte every 200 ms: each receive gets something within its time-out.
      {{"trickle with a length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "x", 200},
       false},
      {{"trickle in chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n",
        200},
       false},
      {{"trickle without a length", "HTTP/1.1 200 OK\r\n\r\n", "x", 200}, false},
      {{"a length of 2^63 - 1", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
        std::string(4096, 'L'), 0},
       true},
      {{"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", kChunk4k, 0},
       true},
      {{"endless body without a length", "HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'u'), 0},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer.name);
    fs::remove(target);
    const size_t descriptors = OpenDescriptorCount();
    bool limitReached = false;
    int32_t written = 0;
    Clock::duration elapsed{};
    {
      EndlessServer server(c.answer);
      ASSERT_NE(server.port(), 0);
      auto start = Clock::now();
      written =
          FetchToFile("http://127.0.0.1:" + std::to_string(server.port()) + "/dl/Quickrate.exe",
                      target.string(), limits, &limitReached);
      elapsed = Clock::now() - start;
    }

    EXPECT_TRUE(limitReached);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(static_cast<uintmax_t>(written), fs::file_size(target));
    if (c.fast) {
      EXPECT_EQ(written, limits.maxBodyBytes);
      EXPECT_LT(elapsed, milliseconds(1500));
    } else {
      EXPECT_GT(written, 0);
      EXPECT_LT(written, 20);
      EXPECT_GE(elapsed, milliseconds(1400));
      EXPECT_LT(elapsed, milliseconds(3000));
    }
  }
  fs::remove(target);
}

TEST(FetchLimits, ASoundAnswerWithinTheLimitsIsNoLimit) {
  const ScratchDirectory scratch("lc_http_sound_");
  const fs::path target = scratch.path / "body";
  // Exactly the cap, with its length: all of it, and no limit reached.
  EndlessServer server(
      {"exact", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 's'), "",
       1000});
  bool limitReached = true;
  EXPECT_EQ(FetchToFile("http://127.0.0.1:" + std::to_string(server.port()) + "/x", target.string(),
                        FetchLimits{65536, 5000}, &limitReached),
            65536);
  EXPECT_FALSE(limitReached);
  fs::remove(target);
}

// Runs in a child: a network of its own in which 203.0.113.0/24 is routed
// to the loopback device, which silently drops what is not for itself.
int ConnectIntoTheVoid(uint32_t timeoutMs) {
  if (unshare(CLONE_NEWNET) != 0) return 10;
  if (std::system("ip link set lo up && ip route add 203.0.113.0/24 dev lo") != 0) {
    return 11;
  }
  auto start = Clock::now();
  SocketHandle socket = ConnectTcp("203.0.113.9", 80, timeoutMs);
  auto elapsed = Clock::now() - start;
  if (socket != kNoSocket) return 12;
  if (elapsed < milliseconds(timeoutMs) - milliseconds(50)) return 13;
  if (elapsed > milliseconds(timeoutMs) + milliseconds(1500)) return 14;
  return 0;
}

TEST(FetchLimits, AConnectNobodyAnswersEndsAtItsTimeOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ConnectIntoTheVoid(1000));
  int status = -1;
  for (int waited = 0; waited < 20000; waited += 20) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    status = -1;
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (status == -1) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the connect was still waiting after 20 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 unshare, 11 route, 12 connected, 13 early, 14 late";
}

}  // namespace
