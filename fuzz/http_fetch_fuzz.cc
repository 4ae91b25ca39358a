// libFuzzer target for the two HTTP requests as a whole. A loopback server
// thread answers FetchToFile and FetchHeaderText with the input's bytes,
// cut into pieces of sizes the input chooses, and (for the first 128
// pieces) waits after each until the client has taken it, so each receive
// sees one piece: status lines, headers, chunk sizes and truncation at any
// receive boundary.
//
// Input: byte 0 holds the number of piece sizes (bits 0-2) and, when bits
// 3-7 are all set, asks the server to stay open after its last byte until
// the client closes (a silent peer; rare, as each costs a time-out); then
// the piece sizes, one byte each, used in turn; the rest is the answer.
//
// After each request: no descriptor left open, the count never above the
// bytes sent, the file holding exactly what the count says, and the body
// the answer rules give for the whole answer.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/http.h"
#include "controller/http_answer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The client's time-outs: long enough that only a real hang reaches them
// (the server always closes), except the until-close silence, which the
// silent-peer inputs reach on purpose.
constexpr const char* kTimings = "probeTimeout=5000,fetchTimeout=5000,untilCloseTimeout=5";
// The server's own limits; a client that needs longer is hung anyway.
constexpr auto kServerPatience = std::chrono::seconds(10);
constexpr auto kSilentPeerHold = std::chrono::milliseconds(15);
// Each paced piece costs a round trip; past this many the rest still goes
// out piece by piece, but the client may take several at once.
constexpr size_t kPacedPieces = 128;
constexpr size_t kHeaderTextKeep = 1023;
constexpr int64_t kUntilCloseLimit = 1000000000;

int gListenFd = -1;
uint16_t gPort = 0;
std::string gUrl;
std::string gBodyPath;

struct Plan {
  std::string_view answer;
  std::vector<size_t> pieces;
  bool silentPeer = false;
};

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "http_fetch_fuzz: %s\n", what);
  __builtin_trap();
}

Plan ReadPlan(const uint8_t* data, size_t size) {
  Plan plan;
  if (size == 0) {
    plan.pieces.push_back(1);
    return plan;
  }
  size_t count = data[0] & 7u;
  plan.silentPeer = (data[0] & 0xF8u) == 0xF8u;
  size_t at = 1;
  for (; at < size && plan.pieces.size() < count; ++at) {
    // Small pieces cut anywhere; large ones cross the 2048-byte receives.
    uint8_t b = data[at];
    plan.pieces.push_back(b < 192 ? b + 1u : (b - 191u) * 64u);
  }
  plan.answer = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
  if (plan.pieces.empty()) plan.pieces.push_back(plan.answer.size() + 1);
  return plan;
}

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) Finding("cannot list /proc/self/fd");
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The lowest free descriptor: the one the client's socket is about to get.
int NextFreeDescriptor() {
  int fd = dup(gListenFd);
  if (fd < 0) Finding("dup failed");
  close(fd);
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

uint16_t PeerPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(left.count())) == 1;
}

// Waits until the client has received everything sent so far, or has
// closed its socket (the descriptor then no longer names it).
void WaitUntilTaken(int clientFd, uint16_t clientPort, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (LocalPort(clientFd) != clientPort) return;
    int waiting = 0;
    if (ioctl(clientFd, FIONREAD, &waiting) != 0 || waiting == 0) return;
    std::this_thread::yield();
  }
}

// One connection: reads the whole request, checks it, sends the answer in
// its pieces and closes (after the client, for a silent peer).
void Serve(const Plan& plan, std::string_view expectedRequest, int clientFd) {
  const Clock::time_point deadline = Clock::now() + kServerPatience;
  if (!WaitReadable(gListenFd, deadline)) return;  // the client never connected
  int connection = accept4(gListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  std::string request;
  char buffer[512];
  while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(connection, deadline)) {
    ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  if (request != expectedRequest) Finding("the request on the wire is not the one expected");

  // Only when the descriptor is the client's end of this very connection.
  uint16_t clientPort = PeerPort(connection);
  bool paced = clientPort != 0 && LocalPort(clientFd) == clientPort;

  std::string_view rest = plan.answer;
  for (size_t i = 0; !rest.empty(); ++i) {
    std::string_view piece = rest.substr(0, plan.pieces[i % plan.pieces.size()]);
    rest.remove_prefix(piece.size());
    bool sent = true;
    while (!piece.empty()) {
      ssize_t n = send(connection, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        sent = false;
        break;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    if (!sent) break;  // the client has gone
    if (paced && i < kPacedPieces) WaitUntilTaken(clientFd, clientPort, deadline);
  }

  if (plan.silentPeer) {
    const Clock::time_point holdEnd = Clock::now() + kSilentPeerHold;
    while (WaitReadable(connection, holdEnd) && recv(connection, buffer, sizeof(buffer), 0) > 0) {
    }
  }
  close(connection);
}

// The server thread lives as long as the process (a thread per request
// would cost more than the request); each request hands it one job. The
// hand-over state is never destroyed: the thread still waits on it at exit.
struct ServerJob {
  const Plan* plan = nullptr;
  std::string_view expectedRequest;
  int clientFd = -1;
};

struct JobHandOver {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  ServerJob job;
};

JobHandOver* gHandOver = nullptr;

[[noreturn]] void ServerLoop() {
  JobHandOver& handOver = *gHandOver;
  for (;;) {
    std::unique_lock<std::mutex> lock(handOver.mutex);
    handOver.changed.wait(lock, [&] { return handOver.waiting; });
    ServerJob job = handOver.job;
    lock.unlock();
    Serve(*job.plan, job.expectedRequest, job.clientFd);
    lock.lock();
    handOver.waiting = false;
    handOver.changed.notify_all();
  }
}

// Runs one request against the server thread and checks that it released
// every descriptor it opened.
template <typename Request>
void WithServer(const Plan& plan, std::string_view expectedRequest, Request request) {
  const int before = OpenDescriptors();
  JobHandOver& handOver = *gHandOver;
  {
    std::lock_guard<std::mutex> lock(handOver.mutex);
    handOver.job = ServerJob{&plan, expectedRequest, NextFreeDescriptor()};
    handOver.waiting = true;
  }
  handOver.changed.notify_all();
  request();
  {
    std::unique_lock<std::mutex> lock(handOver.mutex);
    handOver.changed.wait(lock, [&] { return !handOver.waiting; });
  }
  if (OpenDescriptors() != before) Finding("a descriptor was left open");
}

bool ReadFile(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool IsPrefix(std::string_view text, std::string_view whole) {
  return text.size() <= whole.size() && whole.substr(0, text.size()) == text;
}

std::string_view UpToZeroByte(std::string_view text) { return text.substr(0, text.find('\0')); }

void CheckFetchToFile(const Plan& plan) {
  std::remove(gBodyPath.c_str());
  int32_t written = 0;
  const std::string request =
      "GET /x HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:" + std::to_string(gPort) +
      "\r\nConnection: close\r\n\r\n";
  WithServer(plan, request, [&] { written = FetchToFile(gUrl, gBodyPath); });

  std::string file;
  const bool fileExists = ReadFile(gBodyPath, &file);
  std::remove(gBodyPath.c_str());
  if (written < 0 || static_cast<size_t>(written) > plan.answer.size()) {
    Finding("the count is negative or above the bytes sent");
  }
  if (fileExists && file.size() != static_cast<size_t>(written)) {
    Finding("the file does not hold the bytes counted");
  }
  if (!fileExists && written != 0) Finding("bytes counted without a file");

  // What the answer rules say about the whole answer: the head has to end
  // within the first 2048 bytes and carry an accepted status.
  AnswerHead head;
  if (!ReadAnswerHead(plan.answer.substr(0, kAnswerHeadLimit), &head) ||
      !IsAcceptedStatusLine(head.statusLine)) {
    if (fileExists) Finding("a file for an answer without an accepted head");
    return;
  }
  std::string_view body = plan.answer.substr(head.bodyStart);
  if (head.lineFeedPending && !body.empty() && body.front() == '\n') body.remove_prefix(1);

  switch (head.mode) {
    case BodyMode::Length: {
      std::string_view expected = body.substr(
          0,
          static_cast<size_t>(std::min<int64_t>(head.length, static_cast<int64_t>(body.size()))));
      if (!fileExists || file != expected) Finding("a counted body differs from the answer's");
      break;
    }
    case BodyMode::Chunked: {
      ChunkedBodyDecoder decoder;
      std::string expected;
      decoder.Feed(body, &expected);
      if (fileExists != decoder.HasData()) Finding("a chunked body's file where no data was sent");
      if (fileExists && file != expected) Finding("a chunked body differs from the decoded one");
      break;
    }
    case BodyMode::UntilClose:
      // A pause longer than the short until-close time-out ends it early.
      if (!fileExists || !IsPrefix(file, body.substr(0, kUntilCloseLimit))) {
        Finding("an until-close body is not a prefix of the answer's");
      }
      break;
  }
}

void CheckFetchHeaderText(const Plan& plan) {
  std::string text;
  WithServer(plan, "HEAD /x HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n",
             [&] { text = FetchHeaderText(gUrl); });

  // One receive: at least the first piece, at most 1023 bytes, up to a zero byte.
  std::string_view most = UpToZeroByte(plan.answer.substr(0, kHeaderTextKeep));
  std::string_view least = most.substr(0, plan.pieces.front());
  if (!IsPrefix(text, most) || text.size() < least.size()) {
    Finding("the header text is not the first piece of the answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Read once, at the first request.
  setenv("LINECHECK_TEST_TIMINGS", kTimings, 1);

  gListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (gListenFd < 0 ||
      bind(gListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(gListenFd, 8) != 0) {
    std::perror("http_fetch_fuzz: loopback listener");
    std::exit(1);
  }
  gPort = LocalPort(gListenFd);
  gUrl = "http://127.0.0.1:" + std::to_string(gPort) + "/x";
  gBodyPath = "/tmp/linecheck_fuzz_" + std::to_string(getpid()) + ".body";
  gHandOver = new JobHandOver;
  std::thread(ServerLoop).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Plan plan = ReadPlan(data, size);
  CheckFetchToFile(plan);
  CheckFetchHeaderText(plan);
  return 0;
}
