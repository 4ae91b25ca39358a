// The controller's one run-time record, filled stage by stage.
#pragma once

#include <cstdint>
#include <string>

#include "common/settings.h"
#include "common/test_server_contract.h"

/// The UDP port iperf listens on and the handshake proves reachable.
inline constexpr int32_t kHandshakePort = kCustomerUdpPort;

struct TestSession {
  std::string tempDir;     // TEMP as stored; empty when unset
  std::string currentDir;  // current directory at start, ending in a separator
  std::string iperfPath;   // currentDir + "iperf.exe"
  std::string meterPath;   // currentDir + "flowgauge.exe"
  std::string durationText;
  bool durationFromCommandLine = false;
  int32_t handshakePort = kHandshakePort;
  unsigned char datagramBuffer[10] = {};
  std::string startTimeText;

  std::string probeResponse;
  int32_t headerFieldIndex = 0;
  std::string headerLine;
  std::string publicAddress;
  std::string networkName;
  std::string ipconfigOutput;

  int32_t pollCount = 0;
  int32_t networkEvent = 0;
  std::string eventClient;  // "address:port" of the last datagram's sender

  std::string lastKey;
  std::string followUpPath;
  std::string followUpUrl;

  Settings settings;
};
