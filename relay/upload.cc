#include "relay/upload.h"

#include <vector>

#include "common/line_file.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/system.h"

const std::array<std::string_view, 4> kUploadBodyHead = {
    "--FILEUPLOAD",
    "Content-Disposition: form-data; name='userfile'; filename='duvorada.log'",
    "Content-Type: text/plain",
    "",
};
const std::array<std::string_view, 2> kUploadBodyTail = {"", "--FILEUPLOAD--"};

std::string WgetParameters(std::string_view nullDevice, std::string_view resultsUrl) {
  std::string parameters = "-qO";
  parameters += nullDevice;
  parameters += " --post-file=";
  parameters += kUploadBodyName;
  parameters += " --header=";
  parameters += "\"Content-Type: multipart/form-Data; boundary=FILEUPLOAD\"";
  parameters += ' ';
  parameters += resultsUrl;
  return parameters;
}

bool WriteUploadBody(const std::string& logPath, const std::string& bodyPath) {
  LineFile body;
  bool ok = body.Create(bodyPath);
  for (std::string_view line : kUploadBodyHead) ok = body.WriteLine(line) && ok;

  LineFile log;
  log.OpenForReading(logPath);
  while (!log.AtEnd()) ok = body.WriteLine(log.ReadLine()) && ok;
  log.Close();

  for (std::string_view line : kUploadBodyTail) ok = body.WriteLine(line) && ok;
  return body.Close() && ok;
}

const std::string& RelayResultsUrl() {
  // A value that fails its form leaves the default in place, and lines that
  // set nothing are passed over: the relay shows no message of its own.
  static const std::string url = [] {
    std::vector<BadSetting> ignored;
    return LoadSettings(ignored).resultsUrl;
  }();
  return url;
}

void UploadResults(const std::string& logPath, const std::string& bodyPath,
                   const std::string& tempDir) {
  WriteUploadBody(logPath, bodyPath);
  // wget's outcome is never looked at: a failed post leaves no trace here.
  LaunchProgram("wget", WgetParameters(kNullDevice, RelayResultsUrl()), tempDir, LaunchHidden);
}
