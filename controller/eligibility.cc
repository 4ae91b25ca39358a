/*
 * Runs the checks in a fixed order and ends the program through FatalExit at the first that fails,
 * so later steps can rely on earlier ones. Results are kept in the session: the probe's response,
 * the address and network name judged here, and the captured address list.
 */
#include "controller/eligibility.h"

#include "common/console.h"
#include "common/process.h"
#include "common/system.h"
#include "common/test_server_contract.h"
#include "common/text_rules.h"
#include "controller/header_walk.h"
#include "controller/http.h"
#include "controller/platform_tools.h"
#include "controller/startup_rules.h"
#include "controller/timings.h"

namespace {

const char kOperatorNetwork[] = "KELM-FTTX";

void ShowInterfaceStatistics() {
  ToolCommand netstat = InterfaceStatisticsCommand();
  LaunchProgram(netstat.program, netstat.arguments, ".", LaunchWait);
}

}  // namespace

void RunEligibilityChecks(TestSession& session) {
  const std::string& baseUrl = session.settings.testServerUrl;
  SetColour(ColourYellow, 0);
  PrintLine("Checking network connection");

  session.probeResponse = FetchHeaderText(baseUrl + std::string(kAddressProbePath));
  WalkProbeHeaders(session);
  if (session.publicAddress.size() < 7) FatalExit("Error! Network problem");
  PrintLine("Network connection OK");

  // The kill trigger goes out before the network name is judged.
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of
  // temporaries here at -O3.
  std::string killUrl = baseUrl;
  killUrl += kKillTriggerPath;
  killUrl += kTriggerQuery;
  // The body is discarded and the outcome is not looked at, so a failed trigger does not stop the
  // checks.
  FetchToFile(killUrl, kNullDevice,
              FetchLimits{kTriggerBodyLimit, ActiveTimings().triggerDeadline});
  // Compared exactly, letter case included.
  if (session.networkName != kOperatorNetwork) FatalExit("Error! For Ostra FTTX network only");
  PrintLine("Ostra IP OK");

  ToolCommand addressList = AddressListCommand();
  session.ipconfigOutput = CaptureOutput(addressList.program, addressList.arguments);
  if (!Contains(session.ipconfigOutput, session.publicAddress)) {
    FatalExit("Error! Public IP is required");
  }
  PrintLine("Public IP Match\r\n");

  ShowInterfaceStatistics();
  SetConsoleTitleText(
      AddressConsoleTitle(session.publicAddress, session.durationText, session.startTimeText));

  // A size of zero is refused just like a negative one.
  if (FileSizeOfPath(session.iperfPath) <= 0) FatalExit("Error! Iperf Not found");
  PrintLine("Iperf OK " + std::to_string(FileSizeOfPath(session.iperfPath)));
}
