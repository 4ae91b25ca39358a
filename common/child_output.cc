/*
 * Both functions edit their arguments in place, so an unfinished line stays in the buffer until
 * its LF arrives.
 */
#include "common/child_output.h"

#include <algorithm>

bool TakeBufferedLine(std::string& buffered, std::string& line) {
  size_t lineFeed = buffered.find('\n');
  if (lineFeed == std::string::npos) return false;
  line = buffered.substr(0, lineFeed);
  buffered.erase(0, lineFeed + 1);
  return true;
}

void DropCarriageReturns(std::string& line) {
  line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
}
