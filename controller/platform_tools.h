// The system tools and texts that differ between the platforms
// (platform_tools_posix.cc, platform_tools_win32.cc).
#pragma once

#include <string>

/// The dialog's prompt in the platform's text encoding: Big5 on Windows
/// (shown as ANSI text, right where the ANSI code page is 950), UTF-8 on Linux.
extern const char kDurationPrompt[];

struct ToolCommand {
  const char* program;
  const char* arguments;
};

/// Lists the PC's addresses: ipconfig on Windows, "ip addr" on Linux.
ToolCommand AddressListCommand();

/// Shows the interface statistics: "netstat -e" on Windows, "ip -s link" on Linux.
ToolCommand InterfaceStatisticsCommand();

/// Where a measurement tool is looked for: the current directory (Windows:
/// only there; Linux: there first, else the first match on PATH).
std::string LocateTool(const std::string& currentDir, const std::string& fileName);
