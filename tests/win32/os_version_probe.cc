// Prints what QueryOsVersion reports, as "queried platform major minor
// workstation", for the version tests that run it under different
// Windows versions of Wine.
#include <cstdio>

#include "controller/platform_query.h"

int main() {
  OsVersionInfo info = QueryOsVersion();
  std::printf("%d %u %u %u %d\n", info.queried ? 1 : 0, info.platformId, info.major, info.minor,
              info.isWorkstation ? 1 : 0);
  return 0;
}
