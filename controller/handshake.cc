#include "controller/handshake.h"

#include <cstring>

#include "common/console.h"
#include "common/socket.h"
#include "common/system.h"
#include "controller/timings.h"

namespace {

constexpr int kPolls = 50;
constexpr size_t kReceiveSize = 2048;

SocketHandle udpServer = kNoSocket;

void CloseUdpServer() {
  if (udpServer != kNoSocket) CloseSocket(udpServer);
  udpServer = kNoSocket;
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
  if (udpServer == kNoSocket) FatalExit("Error! Can't listen UDP port 5001");
  AddReleaseStep(CloseUdpServer);

  bool probeReceived = false;
  char datagram[kReceiveSize];
  for (session.pollCount = 1; session.pollCount <= kPolls; ++session.pollCount) {
    Print(".");
    int length = ReceiveDatagram(udpServer, datagram, sizeof datagram, &session.eventClient);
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
