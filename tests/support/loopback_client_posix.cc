#include "tests/support/loopback_client_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace testsupport {

int ConnectFrom(const std::string& from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // No local port is set, so the kernel chooses one and repeated connections from one address can
  // coexist.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    const int error = errno;  // for the caller, as close leaves it
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string ExchangeFrom(const std::string& from, int port, const std::string& bytes) {
  std::string text;
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return text;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) text.append(buffer, got);
  }
  close(fd);
  return text;
}

}  // namespace testsupport
