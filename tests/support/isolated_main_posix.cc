// main() of the test programs that start Linecheck or Benchrelay, bind UDP
// 5001 or end processes by image name. As root, the program first moves into
// a world of its own (isolated_world.sh: its own PID and network namespaces,
// /tmp and named network namespaces), so its process look-ups, its port and
// its scratch files never meet those of another test or of the machine, and
// such tests can run in parallel. As another user it runs as it is, and CTest
// keeps these tests apart with a lock instead.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr char kWorldVariable[] = "LINECHECK_ISOLATED_WORLD";

void MoveIntoOwnWorld(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  std::vector<char*> args = {const_cast<char*>("/bin/bash"),
                             const_cast<char*>(LINECHECK_ISOLATED_WORLD_SCRIPT), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  setenv(kWorldVariable, "1", 1);
  execv(args[0], args.data());
  perror("cannot start the test in a world of its own");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0 && std::getenv(kWorldVariable) == nullptr) MoveIntoOwnWorld(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
