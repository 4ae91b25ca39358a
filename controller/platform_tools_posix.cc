#include "common/system.h"
#include "controller/platform_tools.h"

ToolCommand AddressListCommand() { return {"ip", "addr"}; }

ToolCommand InterfaceStatisticsCommand() { return {"ip", "-s link"}; }

std::string LocateTool(const std::string& currentDir, const std::string& fileName) {
  std::string local = currentDir + fileName;
  if (FileSizeOfPath(local) != -1) return local;
  std::string found = FindOnSearchPath(fileName);
  return found.empty() ? local : found;
}
