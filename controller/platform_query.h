// What the controller asks of the platform at start-up, one declaration for
// both platforms (platform_query_posix.cc, platform_query_win32.cc).
#pragma once

#include <string>
#include <string_view>

/// The Windows version as GetVersionExA reports it.
struct OsVersionInfo {
  bool queried = false;     // the plain query succeeded
  unsigned platformId = 0;  // 1: 9x, 2: NT
  unsigned major = 0;
  unsigned minor = 0;
  bool isWorkstation = false;  // from the extended query; false when it fails
};

/// The running system's version; on Linux `queried` is false.
OsVersionInfo QueryOsVersion();

/// Whether the platform has a firewall switch for netsh (Windows only).
bool HasNetshFirewall();

/// The local wall clock, "%yyyy-%mm-%dd %hh:%ii:%ss".
struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime QueryLocalTime();

/// The dialog's prompt in the platform's text encoding: Big5 on Windows
/// (drawn converted to UTF-16, so it reads right under every ANSI code
/// page), UTF-8 on Linux.
extern const char kDurationPrompt[];

/// The duration dialog: a title, a prompt (Big5 bytes on Windows, UTF-8 on
/// Linux) and a default; returns the typed text, or empty text on cancel.
std::string AskDuration(std::string_view title, std::string_view prompt,
                        std::string_view defaultText);
