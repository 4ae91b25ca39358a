#include "controller/handshake.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/console.h"
#include "common/socket.h"
#include "common/system.h"
#include "controller/timings.h"

namespace {

constexpr int kPolls = 50;
constexpr size_t kReceiveSize = 2048;

// Closed either by the handshake itself or by the hang-up release on its
// own thread; whoever takes the handle out first closes it, exactly once.
std::atomic<SocketHandle> udpServer{kNoSocket};
// Held while a poll uses the socket, so it is never closed under the poll.
std::mutex udpServerInUse;

void CloseUdpServer() {
  std::lock_guard<std::mutex> lock(udpServerInUse);
  SocketHandle socket = udpServer.exchange(kNoSocket);
  if (socket != kNoSocket) CloseSocket(socket);
}

// One look for a waiting datagram (it does not block); -1 when there is
// none, or when the socket has been released meanwhile.
int PollDatagram(char* buffer, size_t capacity, std::string* sender) {
  std::lock_guard<std::mutex> lock(udpServerInUse);
  SocketHandle socket = udpServer.load();
  return socket == kNoSocket ? -1 : ReceiveDatagram(socket, buffer, capacity, sender);
}

[[noreturn]] void ReportPortFailure() {
  SetColour(ColourLightRed, 0);
  PrintLine(" failed\r\nPlease close firewall or allow UDP port 5001\r\nTest failed");
  SetColour(ColourLightGrey, 0);
  ReadLine();
  EndProgram();
}

}  // namespace

void StoreDatagram(unsigned char (&buffer)[10], const char* datagram, size_t length) {
  std::memcpy(buffer, datagram, length < sizeof buffer ? length : sizeof buffer);
}

std::string DatagramText(const unsigned char (&buffer)[10]) {
  size_t length = 0;
  while (length < sizeof buffer && buffer[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

void RunPortHandshake(TestSession& session) {
  Print("Checking Iperf port ");
  udpServer = OpenUdpServer(static_cast<uint16_t>(session.handshakePort));
  if (udpServer.load() == kNoSocket) FatalExit("Error! Can't listen UDP port 5001");
  AddReleaseStep(CloseUdpServer);

  bool probeReceived = false;
  char datagram[kReceiveSize];
  for (session.pollCount = 1; session.pollCount <= kPolls; ++session.pollCount) {
    Print(".");
    int length = PollDatagram(datagram, sizeof datagram, &session.eventClient);
    session.networkEvent = length >= 0 ? 2 : 0;
    if (session.networkEvent == 2) {
      StoreDatagram(session.datagramBuffer, datagram, static_cast<size_t>(length));
      if (DatagramText(session.datagramBuffer) == session.settings.probeText) {
        PrintLine(" OK");
        probeReceived = true;
        break;
      }
    }
    WaitMilliseconds(ActiveTimings().handshakePoll);
  }
  CloseUdpServer();
  if (!probeReceived) ReportPortFailure();
}
