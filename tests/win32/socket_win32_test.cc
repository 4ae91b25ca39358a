// Winsock details of the socket layer: over-long datagrams, sockets kept
// from child programs, and the library's stop in the release steps. All
// traffic stays on the loopback address.
#include <winsock2.h>
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "common/console.h"
#include "common/process.h"
#include "common/socket.h"
#include "common/system.h"

namespace {

// Runs the socket layer against plain Winsock sockets in the same process: raw senders feed its
// UDP server, a raw listener accepts its TCP clients, and both ends are compared. The fixture
// starts the library before each test. Servers are opened on port 0 and asked for their port
// afterwards, and datagrams are polled for because the receive call does not wait. The last test
// stops the library for the whole process and has to start it again. The helper program, one
// folder up, serves as a running child that must not keep a port.
std::string HelperPath() { return OwnProgramDirectory() + "..\\child_helper.exe"; }

// Also takes raw Winsock sockets cast to SocketHandle. The socket must be bound already; the port
// is stored in network byte order and converted here.
uint16_t LocalPort(SocketHandle socket) {
  sockaddr_in local{};
  int length = sizeof local;
  getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartSocketLibrary()); }

  // A UDP server on a free port the system picks.
  SocketHandle OpenServer() {
    SocketHandle server = OpenUdpServer(0);
    EXPECT_NE(server, kNoSocket);
    return server;
  }

  // Sends from a fresh socket on 127.0.0.1; returns that socket's port.
  uint16_t SendFromLoopback(uint16_t port, const std::string& payload) {
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the system picks one. Binding to loopback fixes the address the
    // receiver should name as the sender.
    bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in target = local;
    target.sin_port = htons(port);
    sendto(sender, payload.data(), static_cast<int>(payload.size()), 0,
           reinterpret_cast<sockaddr*>(&target), sizeof target);
    // Read before the close, since the port can no longer be asked for afterwards.
    uint16_t senderPort = LocalPort(static_cast<SocketHandle>(sender));
    closesocket(sender);
    return senderPort;
  }

  // Polls like the handshake does: no wait inside the receive itself.
  int ReceiveWithin(SocketHandle server, char* buffer, size_t capacity, std::string* sender) {
    // Tries 100 times, 10 ms apart, so it gives up after about a second. Only negative results are
    // retried; 0 would count as an empty datagram received.
    for (int i = 0; i < 100; ++i) {
      int got = ReceiveDatagram(server, buffer, capacity, sender);
      if (got >= 0) return got;
      Sleep(10);
    }
    return -1;
  }
};

TEST_F(WinsockTest, NothingWaitingGivesMinusOneAtOnce) {
  SocketHandle server = OpenServer();
  char buffer[16];
  std::string sender = "untouched";
  DWORD start = GetTickCount();
  EXPECT_EQ(ReceiveDatagram(server, buffer, sizeof buffer, &sender), -1);
  // The difference is unsigned, so it stays right even if the tick count wraps around in between.
  EXPECT_LT(GetTickCount() - start, 500u) << "the server must not block";
  CloseSocket(server);
}

TEST_F(WinsockTest, DatagramsKeepTheirFirstBytesAndNameTheirSender) {
  SocketHandle server = OpenServer();
  uint16_t port = LocalPort(server);
  struct Case {
    // `kept` is the smallest of the size, the capacity and the 2048-byte scratch: 12 bytes into 10
    // keep 10, and 3000 into 4096 keep 2048.
    size_t size, capacity, kept;
  } cases[] = {
      {5, 10, 5},
      {12, 10, 10},
      // Longer than the 2048-byte scratch: Winsock reports the datagram as
      // too long, yet it is taken off the queue with its first bytes.
      {3000, 4096, 2048},
  };
  for (const Case& c : cases) {
    std::string payload;
    for (size_t i = 0; i < c.size; ++i) payload += static_cast<char>('A' + i % 26);
    uint16_t senderPort = SendFromLoopback(port, payload);
    std::string buffer(c.capacity, '\0');
    std::string sender;
    int got = ReceiveWithin(server, buffer.data(), buffer.size(), &sender);
    ASSERT_EQ(got, static_cast<int>(c.kept)) << c.size << " bytes";
    EXPECT_EQ(buffer.substr(0, c.kept), payload.substr(0, c.kept));
    EXPECT_EQ(sender, "127.0.0.1:" + std::to_string(senderPort));
    // The part that was cut off must not turn up as a datagram of its own.
    EXPECT_EQ(ReceiveDatagram(server, buffer.data(), buffer.size(), &sender), -1)
        << "one datagram per receive";
  }
  CloseSocket(server);
}

TEST_F(WinsockTest, AHeldPortCannotBeBoundAgain) {
  SocketHandle first = OpenServer();
  EXPECT_EQ(OpenUdpServer(LocalPort(first)), kNoSocket);
  CloseSocket(first);
}

TEST_F(WinsockTest, ChildProgramsDoNotKeepThePort) {
  SocketHandle server = OpenServer();
  uint16_t port = LocalPort(server);
  // A launch with an output pipe lets the child inherit handles.
  LaunchResult child = LaunchProgram(HelperPath(), "sleep:3000", "", LaunchKeep | LaunchReadOutput);
  ASSERT_NE(child.child, nullptr);
  // The child is still sleeping at this point. Had it inherited the socket, the port would stay
  // bound after this close and the next open would fail.
  CloseSocket(server);
  SocketHandle again = OpenUdpServer(port);
  EXPECT_NE(again, kNoSocket) << "the running child still holds UDP port " << port;
  CloseSocket(again);
  // Ends the child before its 3000 ms are over. Its id has to be taken before ReleaseChild gives
  // the record up.
  EndProcessById(static_cast<uint32_t>(ChildProcessId(child.child)));
  ReleaseChild(child.child);
}

TEST_F(WinsockTest, TcpConnectsByAddressAndByName) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  uint16_t port = LocalPort(static_cast<SocketHandle>(listener));

  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The system completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    SocketHandle client = ConnectTcp(host, port, 30000);
    ASSERT_NE(client, kNoSocket) << host;
    SOCKET peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);

    EXPECT_EQ(WaitReadable(client, 0), 0) << "nothing sent yet";
    EXPECT_EQ(SendSome(client, "ping", 4), 4);
    char buffer[8] = {};
    EXPECT_EQ(recv(peer, buffer, sizeof buffer, 0), 4);
    send(peer, "pong", 4, 0);
    EXPECT_EQ(WaitReadable(client, 2000), 1);
    EXPECT_EQ(ReceiveSome(client, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    closesocket(peer);
    EXPECT_EQ(WaitReadable(client, 2000), 1) << "a closed connection reads as ready";
    // Readable with 0 bytes is how an orderly close shows, so 0 means the end and not that data is
    // yet to come.
    EXPECT_EQ(ReceiveSome(client, buffer, sizeof buffer), 0);
    CloseSocket(client);
  }
  closesocket(listener);
  EXPECT_EQ(ConnectTcp("", port, 30000), kNoSocket);
}

TEST_F(WinsockTest, TheReleaseStepsStopTheLibrary) {
  // SetUp has started the library already. Winsock counts its startups, so if this call added one,
  // a single cleanup in the release steps would leave the library running and the check below
  // would fail.
  EXPECT_TRUE(StartSocketLibrary()) << "a second start is harmless";
  RunReleaseSteps();
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
  // Shows that the socket was refused because the library is stopped, not for some other cause.
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  ASSERT_TRUE(StartSocketLibrary()) << "and it starts again";
  SocketHandle server = OpenUdpServer(0);
  EXPECT_NE(server, kNoSocket);
  CloseSocket(server);
}

}  // namespace
