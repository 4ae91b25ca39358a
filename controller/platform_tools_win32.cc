#include "controller/platform_tools.h"

// Big5 bytes of the prompt; split where a hex escape would swallow the digits.
const char kDurationPrompt[] =
    "\xbd\xd0\xbf\xe9\xa4J\xb4\xfa\xb8\xd5\xac\xed\xbc\xc6("
    "\xb3\xcc\xb5u\xb4\xfa\xb8\xd5\xae\xc9\xb6\xa1"
    "60\xac\xed)";

ToolCommand AddressListCommand() { return {"ipconfig", ""}; }

ToolCommand InterfaceStatisticsCommand() { return {"netstat", "-e"}; }

std::string LocateTool(const std::string& currentDir, const std::string& fileName) {
  return currentDir + fileName;
}
