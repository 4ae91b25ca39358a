#include "controller/platform_tools.h"

ToolCommand AddressListCommand() { return {"ipconfig", ""}; }

ToolCommand InterfaceStatisticsCommand() { return {"netstat", "-e"}; }

std::string LocateTool(const std::string& currentDir, const std::string& fileName) {
  return currentDir + fileName;
}
