// common/socket.h on BSD sockets.
#include "common/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// The receive scratch of one datagram: the handshake reads at most 2048 bytes.
constexpr size_t kDatagramScratch = 2048;

// Sizes are capped because the callers return byte counts as int: a length of 3,000,000,000
// becomes 2,147,483,647, and a larger buffer is handled in part.
int ClampToInt(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

// inet_pton gives 1 for a complete dotted address only, so anything else, a short form such as
// 10.1 included, goes on to getaddrinfo.
bool ResolveIpv4(const std::string& host, in_addr* address) {
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // AF_INET in the hints makes ai_addr a sockaddr_in, which the cast below relies on. The address
  // is copied out before the list is freed.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// Waits until a connect in progress has ended, one way or the other.
bool WaitWritable(int fd, uint32_t timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline on the steady clock keeps the total wait right when signals interrupt poll:
  // with 5000 ms asked and a signal after 1200 ms, the next round waits about 3800 ms, not 5000.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  pollfd entry{};
  entry.fd = fd;
  entry.events = POLLOUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline the rest is negative, and poll takes a negative time-out as endless;
    // clamped to 0 it becomes one last check.
    int ready = poll(&entry, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
    // A refused connection also wakes poll, through POLLERR or POLLHUP, so true means ended, not
    // connected. ConnectTcp reads SO_ERROR to tell which.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool StartSocketLibrary() { return true; }

SocketHandle ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMilliseconds) {
  if (host.empty()) return kNoSocket;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (!ResolveIpv4(host, &peer.sin_addr)) return kNoSocket;

  // Close-on-exec: the programs the controller starts must not inherit it.
  // Started without blocking, so the wait for it can end at the time-out.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNoSocket;
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
  // After EINTR the connection attempt carries on in the kernel, so it is waited for like
  // EINPROGRESS; a second connect call would fail with EALREADY.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    int error = 0;
    socklen_t errorLength = sizeof(error);
    connected = WaitWritable(fd, timeoutMilliseconds) &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0;
  }
  // The non-blocking flag is taken off again before the handle is returned; a connection that
  // cannot be made blocking is closed and counts as failed.
  int flags = fcntl(fd, F_GETFL, 0);
  if (!connected || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return kNoSocket;
  }
  return fd;
}

int SendSome(SocketHandle socket, const char* data, size_t length) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL: a peer that went away gives an error, not SIGPIPE.
    sent =
        send(static_cast<int>(socket), data, static_cast<size_t>(ClampToInt(length)), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  pollfd entry{};
  entry.fd = static_cast<int>(socket);
  entry.events = POLLIN;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    int ready = poll(&entry, 1, wait);
    if (ready > 0) {
      // A closed or failed connection counts as readable: the next receive
      // reports it.
      return (entry.revents & POLLNVAL) ? -1 : 1;
    }
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The capacity must be above 0: recv for no bytes on a TCP socket returns 0 as well, which would
// read as a closed peer.
int ReceiveSome(SocketHandle socket, char* buffer, size_t capacity) {
  ssize_t received;
  do {
    received = recv(static_cast<int>(socket), buffer, static_cast<size_t>(ClampToInt(capacity)), 0);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? -1 : static_cast<int>(received);
}

int ReceiveReady(SocketHandle socket, char* buffer, size_t capacity) {
  ssize_t received;
  do {
    // MSG_DONTWAIT holds for this one call, so the socket stays blocking for SendSome and
    // ReceiveSome.
    received = recv(static_cast<int>(socket), buffer, static_cast<size_t>(ClampToInt(capacity)),
                    MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingWaiting : -1;
  return static_cast<int>(received);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) close(static_cast<int>(socket));
}

SocketHandle OpenUdpServer(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  int flags = fcntl(fd, F_GETFL, 0);
  // ReceiveDatagram passes no flag of its own against waiting, so its promise not to block rests
  // on this.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(fd);
    return kNoSocket;
  }
  // No SO_REUSEADDR: a port another program holds must make the bind fail.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return kNoSocket;
  }
  return fd;
}

int ReceiveDatagram(SocketHandle socket, char* buffer, size_t capacity, std::string* sender) {
  char scratch[kDatagramScratch];
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  ssize_t received;
  do {
    received = recvfrom(static_cast<int>(socket), scratch, sizeof(scratch), 0,
                        reinterpret_cast<sockaddr*>(&from), &fromLength);
  } while (received < 0 && errno == EINTR);
  // Nothing waiting (EAGAIN) and any other error both mean: no datagram.
  if (received < 0) return -1;

  // The kernel drops what does not fit the scratch. A 3000-byte datagram read with a capacity of
  // 500 arrives as 2048 bytes, of which 500 are kept; the others cannot be read later.
  size_t kept = std::min(static_cast<size_t>(received), capacity);
  if (kept > 0) std::memcpy(buffer, scratch, kept);
  if (sender != nullptr) {
    char address[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET &&
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address))) {
      *sender = std::string(address) + ":" + std::to_string(ntohs(from.sin_port));
    } else {
      sender->clear();
    }
  }
  // 0 is a real answer here: an empty datagram was still taken off the queue.
  return static_cast<int>(kept);
}
