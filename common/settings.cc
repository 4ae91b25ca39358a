/*
 * Builds a Settings value from the build-time defaults and the text of linecheck.ini. LoadSettings
 * reads the file and hands its text to ApplySettingsText, which cuts it into lines, matches each
 * key and checks the value's form before storing it. A line that sets nothing is collected for the
 * caller and does not stop the rest, so one typing error costs one setting.
 */
#include "common/settings.h"

#include <algorithm>

#include "common/system.h"
#include "common/text_rules.h"

const std::vector<std::string_view> kControllerSettingKeys = {"test_server_url", "short_test_code",
                                                              "followup_sha256", "probe_text"};

namespace {

// How much of a line without '=' a message shows.
constexpr size_t kShownLineBytes = 32;

// A plain HTTP URL with nothing that could end a request line or split a
// command line (the results URL is passed to wget).
bool IsHttpUrl(std::string_view value) {
  if (value.size() <= 7 || value.substr(0, 7) != "http://") return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
    // character without this cast.
    auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f || c == '"' || c == '\'';
  });
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigest(std::string_view value) {
  return value.empty() ||
         (value.size() == 64 && std::all_of(value.begin(), value.end(), IsHexDigit));
}

bool IsProbeText(std::string_view value) {
  return value.size() == 5 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Lines are cut at '\n' alone, so a CRLF file leaves a '\r' at the end of each line.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

Settings DefaultSettings() {
  return Settings{LINECHECK_TEST_SERVER_URL, LINECHECK_SHORT_TEST_CODE, LINECHECK_FOLLOWUP_SHA256,
                  LINECHECK_PROBE_TEXT, BENCHRELAY_RESULTS_URL};
}

// When a key is repeated, the last value that passes its form wins.
std::vector<BadSetting> ApplySettingsText(std::string_view text, Settings& settings) {
  std::vector<BadSetting> bad;
  // Windows editors often save with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimSpaces(text.substr(0, end));
    // A last line without '\n' gives npos, and npos + 1 wraps to 0: nothing would be removed and
    // the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      bad.push_back({std::string(line.substr(0, kShownLineBytes)), false});
      continue;
    }
    std::string_view key = TrimSpaces(line.substr(0, equals));
    std::string_view value = TrimSpaces(line.substr(equals + 1));

    std::string* target = nullptr;
    bool valid = false;
    if (key == "test_server_url") {
      target = &settings.testServerUrl;
      // IsHttpUrl refuses an empty value, so back() is reached only when there is a last byte.
      valid = IsHttpUrl(value) && value.back() != '/';
    } else if (key == "short_test_code") {
      target = &settings.shortTestCode;
      valid = value.size() == 1 && IsLetter(value[0]);
    } else if (key == "followup_sha256") {
      target = &settings.followUpSha256;
      valid = IsDigest(value);
    } else if (key == "probe_text") {
      target = &settings.probeText;
      valid = IsProbeText(value);
    } else if (key == "results_url") {
      target = &settings.resultsUrl;
      valid = IsHttpUrl(value);
    }
    // A null target means that no key matched, which is how an unknown key is told from a bad
    // value.
    if (!target) {
      bad.push_back({std::string(key), false});
    } else if (valid) {
      *target = value;
    } else {
      bad.push_back({std::string(key), true});
    }
  }
  return bad;
}

std::string SettingsFilePath() { return OwnProgramDirectory() + "linecheck.ini"; }

Settings LoadSettings(std::vector<BadSetting>& bad) {
  Settings settings = DefaultSettings();
  std::string text;
  if (ReadWholeFile(SettingsFilePath(), text)) bad = ApplySettingsText(text, settings);
  return settings;
}
