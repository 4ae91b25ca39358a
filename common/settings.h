// The programs' settings: build-time defaults, overridden by an optional
// linecheck.ini beside the program file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Settings {
  std::string testServerUrl;   // "http://" + host, no trailing slash
  std::string shortTestCode;   // one letter: a 10-second test
  std::string followUpSha256;  // 64 hex digits, or empty: never hand over
  std::string probeText;       // five upper-case ASCII letters
  std::string resultsUrl;      // where the relay's upload goes
};

/// The build-time defaults.
Settings DefaultSettings();

/// Keys the controller reads (the relay reads results_url alone).
extern const std::vector<std::string_view> kControllerSettingKeys;

/// A line of the settings file that sets nothing.
struct BadSetting {
  std::string key;  // as written; the line's first 32 bytes when it has no '='
  bool knownKey;    // a key of either program whose value failed its form
};

/// Applies "key=value" lines (blank lines and lines starting with # or ;
/// are comments; a leading UTF-8 byte-order mark is skipped) to
/// `settings`. A value that fails its form leaves the setting as it was.
/// Returns, in file order, those values' keys, the unknown keys and the
/// lines without '='.
std::vector<BadSetting> ApplySettingsText(std::string_view text, Settings& settings);

/// Path of linecheck.ini beside the running program file.
std::string SettingsFilePath();

/// The defaults with linecheck.ini applied when it exists; `bad` gets the
/// lines that set nothing.
Settings LoadSettings(std::vector<BadSetting>& bad);
