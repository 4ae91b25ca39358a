#include "tests/support/process_state.h"

#include <fstream>
#include <string>

namespace testsupport {

bool ProcessHasEnded(int64_t processId) {
  std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // "pid (name) state ...": the name may hold spaces and parentheses.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

}  // namespace testsupport
