// The system tools that differ between the platforms
// (platform_tools_posix.cc, platform_tools_win32.cc).
#pragma once

#include <string>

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
