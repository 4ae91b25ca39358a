#include "controller/startup.h"

#include <vector>

#include "common/console.h"
#include "common/process.h"
#include "common/socket.h"
#include "common/system.h"
#include "controller/platform_query.h"
#include "controller/platform_tools.h"
#include "common/program_names.h"
#include "controller/startup_rules.h"

namespace {

// The lines that make the controller refuse to run, in file order: bad
// values of its own keys, unknown keys (typos) and lines without '='. A bad
// value of the relay's key is the relay's concern.
std::vector<std::string> LoadControllerSettings(TestSession& session) {
  std::vector<BadSetting> bad;
  session.settings = LoadSettings(bad);
  std::vector<std::string> ours;
  for (const BadSetting& setting : bad) {
    bool controllerKey = false;
    for (std::string_view key : kControllerSettingKeys) controllerKey |= setting.key == key;
    if (!setting.knownKey || controllerKey) ours.push_back(setting.key);
  }
  return ours;
}

void SettleDuration(TestSession& session) {
  session.durationText = FirstCommandLineParameter();
  if (!session.durationText.empty()) {
    session.durationFromCommandLine = true;
    return;
  }
  session.durationFromCommandLine = false;
  session.durationText = "60";
  std::string answer = AskDuration(kProgramTitle, kDurationPrompt, session.durationText);
  session.durationText = DurationFromAnswer(answer, session.settings.shortTestCode);
}

}  // namespace

void RunStartUp(TestSession& session) {
  std::vector<std::string> badSettings = LoadControllerSettings(session);

  session.tempDir = TemporaryDirectory();
  session.currentDir = QueryCurrentDirectory();
  if (!session.currentDir.empty() && session.currentDir.back() != kPathSeparator) {
    session.currentDir += kPathSeparator;
  }
  session.iperfPath = LocateTool(session.currentDir, IperfImageName());
  session.meterPath = LocateTool(session.currentDir, MeterImageName());
  session.handshakePort = kHandshakePort;
  for (unsigned char& byte : session.datagramBuffer) byte = 0;

  SettleDuration(session);

  EndProcessByImageName(IperfImageName());
  EndProcessByImageName(MeterImageName());

  session.startTimeText = FormatLocalTime(kStartTimeMask, QueryLocalTime());
  OpenConsole(FirstConsoleTitle(session.durationText, session.startTimeText));

  // Refusals come once the console is there to show them.
  if (!badSettings.empty()) FatalExit("Error! Bad setting " + badSettings.front());
  if (!DurationFitsWait(session.durationText)) FatalExit("Error! Bad test time");

  if (HasNetshFirewall()) {
    LaunchProgram("netsh", NetshFirewallArguments(OsVersionNumber(QueryOsVersion())),
                  session.tempDir, LaunchWait | LaunchHidden);
  }
  StartSocketLibrary();
}
