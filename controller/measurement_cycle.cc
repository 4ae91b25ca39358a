#include "controller/measurement_cycle.h"

#include <algorithm>

#include "common/console.h"
#include "common/process.h"
#include "common/system.h"
#include "common/test_server_contract.h"
#include "common/text_rules.h"
#include "common/verified_launch.h"
#include "controller/http.h"
#include "controller/platform_tools.h"
#include "common/program_names.h"
#include "controller/timings.h"
#include "controller/url_encoding.h"

namespace {

const char kEscape[] = "\x1b";

void PrepareTest(TestSession& session) {
  WaitMilliseconds(ActiveTimings().beforeRelay);
  LaunchProgram(RelayImageName(), "-sui1 -w10M", ".", 0);
  PrintLine("Iperf Ready");
  PrintLine("\r\nTest start in 3 seconds");
  SetColour(ColourLightGrey, 0);
  if (FileSizeOfPath(session.meterPath) > 0) LaunchProgram(session.meterPath, "", ".", 0);
  WaitMilliseconds(ActiveTimings().beforeFirstTest);
}

void RunOneTest(TestSession& session) {
  SetColour(ColourYellow, 0);
  PrintLine("Test Start");
  SetColour(ColourLightGrey, 0);
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of
  // temporaries here at -O3.
  std::string triggerUrl = session.settings.testServerUrl;
  triggerUrl += kTestTriggerPath;
  triggerUrl += kTriggerQuery;
  triggerUrl += '&';
  triggerUrl += kDurationParameter;
  triggerUrl += '=';
  triggerUrl += PercentEncode(session.durationText);
  FetchToFile(triggerUrl, kNullDevice,
              TestTriggerLimits(session.durationText, ActiveTimings().triggerDeadline));
  // Start-up refused durations whose wait does not fit 32 bits.
  WaitMilliseconds(
      static_cast<uint32_t>(TestWaitMilliseconds(session.durationText, ActiveTimings().afterTest)));
  SetColour(ColourYellow, 0);
  PrintLine("Test Stop\r\n");
  ToolCommand netstat = InterfaceStatisticsCommand();
  LaunchProgram(netstat.program, netstat.arguments, ".", LaunchWait);
  SetColour(ColourLightGrey, 0);
  PrintLine("");
}

[[noreturn]] void EndRun() {
  EndProcessByImageName(IperfImageName());
  EndProcessByImageName(MeterImageName());
  CloseConsole();
  EndProgram();
}

// Waits at the prompt; true for another test, false for the end.
bool AskForAnotherTest(TestSession& session) {
  PrintLine("Press Y to test again, N to exit. \r\n");
  while (true) {
    session.lastKey = ReadKey();
    if (session.lastKey == "Y" || session.lastKey == "y") return true;
    WaitMilliseconds(ActiveTimings().keyPoll);
    if (session.lastKey == kEscape || session.lastKey == "N" || session.lastKey == "n")
      return false;
  }
}

[[noreturn]] void HandOver(TestSession& session) {
  session.followUpPath = session.tempDir + kPathSeparator + FollowUpImageName();
  session.followUpUrl = session.settings.testServerUrl + std::string(kFollowUpPath);
  if (FileSizeOfPath(session.followUpPath) == -1) {
    bool cutOff = false;
    FetchToFile(session.followUpUrl, session.followUpPath,
                FetchLimits{kDownloadBodyLimit, ActiveTimings().downloadDeadline}, &cutOff);
    // A download that a limit ended counts as failed: its check fails below.
    if (cutOff) RemoveFile(session.followUpPath);
  }
  VerifiedLaunchResult launch =
      LaunchIfDigestMatches(session.followUpPath, session.settings.followUpSha256, session.tempDir);
  if (launch == VerifiedLaunchResult::CheckFailed) {
    // A bad copy is removed, so the next hand-over fetches it anew.
    if (FileSizeOfPath(session.followUpPath) >= 0) RemoveFile(session.followUpPath);
  } else {
    WaitMilliseconds(ActiveTimings().handOver);
  }
  EndRun();
}

}  // namespace

int64_t TestWaitMilliseconds(std::string_view durationText, uint32_t extraMilliseconds) {
  return NumericValue(durationText) * 1000 + extraMilliseconds;
}

FetchLimits TestTriggerLimits(std::string_view durationText, uint32_t triggerDeadline) {
  // The server may hold its answer for the whole test.
  int64_t seconds = std::max<int64_t>(NumericValue(durationText), 0);
  return FetchLimits{kTriggerBodyLimit, int64_t{triggerDeadline} + seconds * 1000};
}

bool IsHandOverPath(std::string_view ownProgramPath) {
  return ContainsIgnoreCase(ownProgramPath, "Linecheck");
}

bool HandsOver(std::string_view ownProgramPath, std::string_view followUpSha256) {
  return IsHandOverPath(ownProgramPath) && !followUpSha256.empty();
}

void RunTestCycles(TestSession& session) {
  PrepareTest(session);
  const bool handOver = HandsOver(OwnProgramPath(), session.settings.followUpSha256);
  while (true) {
    RunOneTest(session);
    if (handOver) HandOver(session);
    if (!AskForAnotherTest(session)) break;
    // The relay's iperf ends a test's session about a second after its last
    // datagram; a stream that comes sooner can lose its final summary, and
    // with it the upload, when Y is typed at once.
    WaitMilliseconds(ActiveTimings().beforeRepeat);
  }
  EndRun();
}
