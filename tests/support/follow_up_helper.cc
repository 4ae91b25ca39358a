// Stands in for the follow-up program: leaves "quickrate-ran" in its
// working directory, so a test can tell that it was started and where.
#include <fstream>

int main() {
  std::ofstream("quickrate-ran") << "ran\n";
  return 0;
}
