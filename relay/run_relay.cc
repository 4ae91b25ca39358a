#include "relay/run_relay.h"

#include <mutex>

#include "common/console.h"
#include "common/line_file.h"
#include "common/process.h"
#include "common/program_names.h"
#include "common/system.h"
#include "common/text_rules.h"
#include "relay/report_line.h"
#include "relay/upload.h"

namespace {

constexpr char kLogPath[] = "iperf.log";
constexpr char kMeasurementParameters[] = "-sui1 -w10M";

// The log is open only while one line is written, under this lock. The
// console's close handler may run on another thread: it waits for the line
// in progress to be closed and keeps the log shut from then on, so all
// that was written is on disk when the process ends.
std::mutex logMutex;
bool logShut = false;

void ShutLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  logShut = true;
}

void AppendToLog(std::string_view line, const std::string& logPath) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (logShut) return;
  LineFile log;
  // A log that cannot be opened loses the line, nothing more.
  if (log.OpenForAppend(logPath)) log.WriteLine(line);
  log.Close();
}

}  // namespace

RelayPaths RelayPathsFor(const std::string& tempDir, char separator) {
  return RelayPaths{kLogPath, tempDir + separator + kUploadBodyName, tempDir};
}

void RelayLine(std::string_view line, const RelayPaths& paths) {
  SetColour(ReportLineColour(line), 0);
  // What reaches the console carries no control bytes of its own; the log
  // and the upload keep iperf's bytes as they came.
  PrintLine(WithoutControlCharacters(line));
  SetColour(ColourLightGrey, 0);

  // A failed deletion leaves the old lines in place; the new ones follow.
  if (IsNewTestLine(line)) RemoveFile(paths.logPath);
  AppendToLog(line, paths.logPath);
  if (IsFinalSummary(line)) UploadResults(paths.logPath, paths.bodyPath, paths.tempDir);
}

int RunRelay() {
  const RelayPaths paths = RelayPathsFor(TemporaryDirectory(), kPathSeparator);
  RelayResultsUrl();  // the settings are read once, at start-up
  UseGivenConsole();
  AddReleaseStep(ShutLog);

  LaunchResult iperf =
      LaunchProgram(IperfImageName(), kMeasurementParameters, ".", LaunchKeep | LaunchReadOutput);
  if (iperf.child) {
    // Active until iperf has ended and every line it wrote has been read.
    while (ChildIsActive(iperf.child)) {
      std::string line = ReadChildLine(iperf.child);
      if (!line.empty()) RelayLine(line, paths);
    }
    ReleaseChild(iperf.child);
  }
  RunReleaseSteps();
  return 0;
}
