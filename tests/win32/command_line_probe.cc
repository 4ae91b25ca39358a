// Prints the program's first command-line parameter between brackets, for
// the tests that start it with different command lines.
#include <cstdio>

#include "common/system.h"

int main() {
  std::printf("[%s]\n", FirstCommandLineParameter().c_str());
  return 0;
}
