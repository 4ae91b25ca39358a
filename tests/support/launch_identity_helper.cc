// Stands in for a downloaded program in the launch tests. Built twice with
// different LAUNCH_IDENTITY texts, so the two files differ in their bytes
// and digests; each run leaves "ran-<identity>" in LC_IDENTITY_DIR (its
// working directory when that is not set) and tells which build ran.
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* directory = std::getenv("LC_IDENTITY_DIR");
  std::string marker = std::string(directory ? directory : ".") + "/ran-" LAUNCH_IDENTITY;
  std::ofstream(marker, std::ios::app) << LAUNCH_IDENTITY "\n";
  return 0;
}
