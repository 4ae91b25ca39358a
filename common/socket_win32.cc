// common/socket.h on Windows Sockets 1.1.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "common/console.h"
#include "common/socket.h"

namespace {

// The receive scratch of one datagram: the handshake reads at most 2048 bytes.
constexpr int kDatagramScratch = 2048;

std::mutex libraryMutex;
bool libraryStarted = false;

void StopSocketLibrary() {
  std::lock_guard<std::mutex> lock(libraryMutex);
  if (!libraryStarted) return;
  libraryStarted = false;
  // Also closes every socket still open.
  WSACleanup();
}

int ClampToInt(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

SOCKET ToSocket(SocketHandle handle) { return static_cast<SOCKET>(handle); }

// Sockets are inheritable by default; the programs the controller starts
// with a pipe inherit handles and must not keep a port or connection alive.
void KeepFromChildren(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

bool ResolveIpv4(const std::string& host, in_addr* address) {
  unsigned long dotted = inet_addr(host.c_str());
  // inet_addr cannot tell the broadcast address from a failure.
  if (dotted != INADDR_NONE || host == "255.255.255.255") {
    address->s_addr = dotted;
    return true;
  }
  hostent* found = gethostbyname(host.c_str());
  if (found == nullptr || found->h_addrtype != AF_INET || found->h_length != sizeof(in_addr) ||
      found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
    return false;
  }
  std::memcpy(address, found->h_addr_list[0], sizeof(in_addr));
  return true;
}

}  // namespace

bool StartSocketLibrary() {
  std::lock_guard<std::mutex> lock(libraryMutex);
  if (libraryStarted) return true;
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  libraryStarted = true;
  AddReleaseStep(StopSocketLibrary);
  return true;
}

SocketHandle ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMilliseconds) {
  if (host.empty()) return kNoSocket;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (!ResolveIpv4(host, &peer.sin_addr)) return kNoSocket;

  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return kNoSocket;
  KeepFromChildren(socket);
  // Started without blocking, so the wait for it can end at the time-out.
  u_long nonBlocking = 1;
  if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    closesocket(socket);
    return kNoSocket;
  }
  bool connected = connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
  if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval timeout;
    timeout.tv_sec = static_cast<long>(timeoutMilliseconds / 1000);
    timeout.tv_usec = static_cast<long>(timeoutMilliseconds % 1000) * 1000;
    int error = 0;
    int errorLength = sizeof(error);
    connected =
        select(0, nullptr, &writable, &failed, &timeout) > 0 && FD_ISSET(socket, &writable) &&
        getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &errorLength) ==
            0 &&
        error == 0;
  }
  u_long blocking = 0;
  if (!connected || ioctlsocket(socket, FIONBIO, &blocking) != 0) {
    closesocket(socket);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(socket);
}

int SendSome(SocketHandle socket, const char* data, size_t length) {
  int sent = send(ToSocket(socket), data, ClampToInt(length), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMilliseconds) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(ToSocket(socket), &readable);
  timeval timeout;
  timeout.tv_sec = static_cast<long>(timeoutMilliseconds / 1000);
  timeout.tv_usec = static_cast<long>(timeoutMilliseconds % 1000) * 1000;
  // The first argument is ignored by Winsock. A closed or failed connection
  // counts as readable: the next receive reports it.
  int ready = select(0, &readable, nullptr, nullptr, &timeout);
  if (ready == SOCKET_ERROR) return -1;
  return ready > 0 ? 1 : 0;
}

int ReceiveSome(SocketHandle socket, char* buffer, size_t capacity) {
  int received = recv(ToSocket(socket), buffer, ClampToInt(capacity), 0);
  return received == SOCKET_ERROR ? -1 : received;
}

int ReceiveReady(SocketHandle socket, char* buffer, size_t capacity) {
  if (WaitReadable(socket, 0) != 1) return kNothingWaiting;
  return ReceiveSome(socket, buffer, capacity);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) closesocket(ToSocket(socket));
}

SocketHandle OpenUdpServer(uint16_t port) {
  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return kNoSocket;
  KeepFromChildren(socket);
  u_long nonBlocking = 1;
  if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    closesocket(socket);
    return kNoSocket;
  }
  // No address-reuse option: a port another program holds must make the
  // bind fail.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    closesocket(socket);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(socket);
}

int ReceiveDatagram(SocketHandle socket, char* buffer, size_t capacity, std::string* sender) {
  char scratch[kDatagramScratch];
  sockaddr_in from{};
  int fromLength = sizeof(from);
  int received = recvfrom(ToSocket(socket), scratch, sizeof scratch, 0,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received == SOCKET_ERROR) {
    // A longer datagram is taken off the queue with its first bytes kept.
    if (WSAGetLastError() != WSAEMSGSIZE) return -1;  // WSAEWOULDBLOCK: nothing waiting
    received = kDatagramScratch;
  }

  size_t kept = std::min(static_cast<size_t>(received), capacity);
  if (kept > 0) std::memcpy(buffer, scratch, kept);
  if (sender != nullptr) {
    if (from.sin_family == AF_INET) {
      *sender = std::string(inet_ntoa(from.sin_addr)) + ":" + std::to_string(ntohs(from.sin_port));
    } else {
      sender->clear();
    }
  }
  return static_cast<int>(kept);
}
