// Process control on Linux where it meets other users and odd paths: ending
// by name touches only this user's processes, a program path is one
// argument whatever it holds, and a child without an output pipe is waited
// for instead of polled.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/system.h"
#include "tests/support/process_state.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/wait_until.h"

using namespace testsupport;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::string HelperPath() { return OwnProgramDirectory() + "child_helper"; }

class ProcessPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDirectory("lc_process_posix_");
    ASSERT_FALSE(dir_.empty());
    // Other users must reach the programs in it.
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    SetOutputPipeFailureForTests(false);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A copy of the helper under `name` in `directory`, runnable by anyone.
  std::string InstallHelper(const fs::path& directory, const std::string& name) {
    fs::create_directories(directory);
    chmod(directory.c_str(), 0755);
    fs::path copy = directory / name;
    fs::copy_file(HelperPath(), copy, fs::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    return copy.string();
  }

  fs::path dir_;
};

TEST_F(ProcessPosix, AProgramPathIsOneArgumentWhateverItHolds) {
  struct Case {
    const char* directory;
  } const kCases[] = {
      {"we\"ird"},
      {"two \"quoted\" words"},
      {"a\\\"b"},
      {"trailing\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directory);
    std::string program = InstallHelper(dir_ / c.directory, "meter");
    LaunchResult launch = LaunchProgram(program, "lf:started args \"two words\" x\\\"y", "",
                                        LaunchKeep | LaunchReadOutput);
    ASSERT_TRUE(launch.child) << program;
    std::vector<std::string> lines;
    while (ChildIsActive(launch.child)) {
      std::string line = ReadChildLine(launch.child);
      if (!line.empty()) lines.push_back(line);
    }
    ReleaseChild(launch.child);
    // The argument text is still split by the command-line rules.
    EXPECT_EQ(lines, (std::vector<std::string>{"started", "two words", "x\"y"}));
  }
}

double ThreadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST_F(ProcessPosix, WithoutAnOutputPipeTheReaderWaitsForTheEnd) {
  SetOutputPipeFailureForTests(true);
  fs::path marker = dir_ / "ran";
  LaunchResult launch = LaunchProgram(HelperPath(), "sleep:1000 touch:" + marker.string(), "",
                                      LaunchKeep | LaunchReadOutput);
  ASSERT_TRUE(launch.child);

  const double cpuBefore = ThreadCpuMilliseconds();
  auto start = Clock::now();
  int reads = 0;
  while (ChildIsActive(launch.child)) {
    EXPECT_EQ(ReadChildLine(launch.child), "");
    ++reads;
  }
  auto elapsed = Clock::now() - start;
  const double cpu = ThreadCpuMilliseconds() - cpuBefore;
  ReleaseChild(launch.child);

  EXPECT_TRUE(fs::exists(marker)) << "the loop ended before the program did";
  EXPECT_GE(elapsed, milliseconds(900));
  EXPECT_LE(reads, 2);
  EXPECT_LT(cpu, 100.0) << "the reader spun while the program ran";
}

// A user id that no account uses, for processes of "another user".
uid_t UnusedUserId() {
  for (uid_t id = 61000; id < 62000; ++id) {
    if (getpwuid(id) == nullptr) return id;
  }
  return 0;
}

// Starts `program` with `arguments` as `user`; its process id.
pid_t StartAsUser(const std::string& program, const std::string& argument, uid_t user) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool IsRunning(pid_t pid) { return !ProcessHasEnded(pid); }

TEST_F(ProcessPosix, EndingByNameTouchesOnlyThisUsersProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t other = UnusedUserId();
  ASSERT_NE(other, 0u);
  std::string iperf = InstallHelper(dir_ / "bin", "iperf");

  // The other user's iperf starts first, so it has the lower id.
  pid_t theirs = StartAsUser(iperf, "sleep:30000", other);
  ASSERT_GT(theirs, 0);
  EXPECT_TRUE(WaitUntil([&] { return IsRunning(theirs); }, seconds(1)));
  LaunchResult ours = LaunchProgram(iperf, "sleep:30000", "", LaunchKeep);
  ASSERT_TRUE(ours.child);
  const pid_t ourPid = static_cast<pid_t>(ChildProcessId(ours.child));
  ASSERT_LT(theirs, ourPid);
  // Both run under the name before anything is ended.
  EXPECT_TRUE(WaitUntil([&] { return IsRunning(ourPid); }, seconds(1)));

  EXPECT_EQ(FindProcessByImageName("iperf"), static_cast<uint32_t>(ourPid));
  EndProcessByImageName("iperf");

  int status = 0;
  WaitUntil([&] { return waitpid(ourPid, &status, WNOHANG) == ourPid; }, seconds(5));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ours was not ended";
  EXPECT_TRUE(IsRunning(theirs)) << "the other user's iperf was ended";
  EXPECT_EQ(FindProcessByImageName("iperf"), 0u);
  ReleaseChild(ours.child);

  kill(theirs, SIGKILL);
  waitpid(theirs, &status, 0);
}

}  // namespace
