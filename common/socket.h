// The few socket calls the controller makes, one declaration for both
// platforms (socket_posix.cc on BSD sockets, socket_win32.cc on Winsock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

/// Starts the socket library (Winsock 1.1 requested); a no-op on Linux.
/// Stopped again by the end-of-program release.
bool StartSocketLibrary();

/// TCP connect that gives up after the time-out; a dotted IPv4 host is used
/// as it is, a name is resolved to its first IPv4 address. The socket it
/// returns blocks as usual. kNoSocket on failure.
SocketHandle ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMilliseconds);

/// Sends what it can; bytes sent, or -1 on an error.
int SendSome(SocketHandle socket, const char* data, size_t length);

/// Waits until data can be read: 1 ready, 0 time-out, -1 error.
int WaitReadable(SocketHandle socket, uint32_t timeoutMilliseconds);

/// One receive; bytes received, 0 when the peer closed, -1 on an error.
int ReceiveSome(SocketHandle socket, char* buffer, size_t capacity);

/// ReceiveReady's answer when no byte is waiting.
constexpr int kNothingWaiting = -2;

/// One receive of what is already there, without waiting: bytes received,
/// 0 when the peer closed, -1 on an error, kNothingWaiting when no byte is
/// there yet. Saves the wait's system call while data streams in.
int ReceiveReady(SocketHandle socket, char* buffer, size_t capacity);

void CloseSocket(SocketHandle socket);

/// Non-blocking IPv4 UDP socket bound to 0.0.0.0:port, no address reuse.
SocketHandle OpenUdpServer(uint16_t port);

/// Reads one waiting datagram without blocking: its length (at most
/// `capacity` bytes kept), or -1 when none is waiting. `sender` gets
/// "address:port".
int ReceiveDatagram(SocketHandle socket, char* buffer, size_t capacity, std::string* sender);
