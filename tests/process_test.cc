// Process control with a real child program: the same test natively and,
// for the Windows build, under Wine.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/system.h"
#include "tests/support/process_state.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/wait_until.h"

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

// The name is appended without a separator, so the directory text has to end with one, and the
// helper must lie beside the test program.
std::string HelperPath() { return OwnProgramDirectory() + "child_helper" + kExeSuffix; }

// A fresh directory per test, removed afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name in the prefix shows which test a leftover directory belongs to.
    dir_ = MakeScratchDirectory(std::string("lc_process_") + info->name() + "_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The overload with an error code doesn't throw, so a directory that can't be removed, say
    // because a program in it still runs, doesn't fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

TEST_F(ProcessTest, WaitBlocksUntilTheProgramHasEnded) {
  fs::path marker = dir_ / "ran.txt";
  LaunchResult launch =
      LaunchProgram(HelperPath(), "sleep:300 touch:" + marker.string(), "", LaunchWait);
  ASSERT_TRUE(launch.started);
  // Without LaunchKeep there is no child to hold, hence nothing to release.
  EXPECT_EQ(launch.child, nullptr);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ProcessTest, ArgumentsFollowTheWindowsCommandLineRules) {
  // Covers a quoted blank, an escaped quote (a\"b arrives as a"b) and an empty argument, which
  // must survive as an empty line of its own.
  LaunchResult launch = LaunchProgram(HelperPath(), R"(args plain "two words" a\"b "" last)", "",
                                      LaunchKeep | LaunchReadOutput);
  ASSERT_NE(launch.child, nullptr);
  std::vector<std::string> lines;
  while (ChildIsActive(launch.child)) lines.push_back(ReadChildLine(launch.child));
  ReleaseChild(launch.child);
  std::vector<std::string> expected = {"plain", "two words", "a\"b", "", "last"};
  ASSERT_GE(lines.size(), expected.size());
  // The child can still count as active when its output is used up, and the loop then adds an
  // empty read. Such extras are cut off; empty lines can't be filtered out instead, because the
  // fourth expected line is empty.
  lines.resize(expected.size());
  EXPECT_EQ(lines, expected);
}

TEST_F(ProcessTest, WorkingDirectoryEmptyAndDotMeanTheCallersOwn) {
  const std::string own = fs::current_path().string();
  struct Case {
    std::string workingDirectory;
    // The child may report its directory with symbolic links resolved, so the expected path is
    // made canonical as well.
    std::string expected;
  } cases[] = {{"", own}, {".", own}, {dir_.string(), fs::canonical(dir_).string()}};
  for (const Case& c : cases) {
    LaunchResult launch =
        LaunchProgram(HelperPath(), "cwd", c.workingDirectory, LaunchKeep | LaunchReadOutput);
    ASSERT_NE(launch.child, nullptr) << c.workingDirectory;
    std::string line = ReadChildLine(launch.child);
    ReleaseChild(launch.child);
    // Compared as paths, not as text, so a different style of separator on Windows makes no
    // difference.
    EXPECT_EQ(fs::path(line), fs::path(c.expected))
        << "working directory '" << c.workingDirectory << "'";
  }
}

TEST_F(ProcessTest, LinesLoseTheirCarriageReturnsWhereverTheyStand) {
  LaunchResult launch =
      LaunchProgram(HelperPath(), R"(lf:first crlf:second lf:a\rb lf: crlf:\s\s raw:tail)", "",
                    LaunchKeep | LaunchReadOutput);
  ASSERT_NE(launch.child, nullptr);
  std::vector<std::string> lines;
  // Reads a fixed number of lines, because an empty line and the end of the output both come back
  // as "". A loop that stopped at the first empty text would end at the fourth line. The last
  // word, "raw:tail", has no line end and still counts as a line.
  for (int i = 0; i < 6; ++i) lines.push_back(ReadChildLine(launch.child));
  // At the end of the output a read returns the empty text.
  EXPECT_EQ(ReadChildLine(launch.child), "");
  ReleaseChild(launch.child);
  std::vector<std::string> expected = {"first", "second", "ab", "", "  ", "tail"};
  EXPECT_EQ(lines, expected);
}

TEST_F(ProcessTest, AnEndedChildStaysActiveUntilItsOutputIsDrained) {
  LaunchResult launch =
      LaunchProgram(HelperPath(), "lf:one lf:two raw:three", "", LaunchKeep | LaunchReadOutput);
  ASSERT_NE(launch.child, nullptr);
  // Everything written, and the program gone: its unread output keeps it active.
  ASSERT_TRUE(WaitUntil([&] { return ProcessHasEnded(ChildProcessId(launch.child)); }));
  EXPECT_TRUE(ChildIsActive(launch.child));
  // "one" and "two" with their LF take 4 bytes each and "three" without one takes 5, 13 in all.
  // Reading "one" takes its LF too and leaves 9.
  EXPECT_GE(PendingOutputBytes(launch.child), 13u);
  EXPECT_EQ(ReadChildLine(launch.child), "one");
  EXPECT_TRUE(ChildIsActive(launch.child));
  EXPECT_EQ(PendingOutputBytes(launch.child), 9u);
  EXPECT_EQ(ReadChildLine(launch.child), "two");
  EXPECT_EQ(ReadChildLine(launch.child), "three");
  EXPECT_EQ(PendingOutputBytes(launch.child), 0u);
  // Both conditions are met only now: the program has ended and nothing is left to read.
  EXPECT_FALSE(ChildIsActive(launch.child));
  ReleaseChild(launch.child);
}

TEST_F(ProcessTest, CaptureOutputEndsEveryLineWithOneCarriageReturn) {
  struct Case {
    std::string arguments;
    // Each line, whether it ended in CR LF, LF or nothing, gets a single CR. An empty line stays
    // as a lone CR ("a\r\rc\r"), no output gives empty text, and a silence between two lines
    // doesn't end the capture.
    std::string expected;
  } cases[] = {
      {"crlf:a crlf:b", "a\rb\r"}, {"lf:a lf: lf:c", "a\r\rc\r"},     {"raw:last", "last\r"},
      {"sleep:200", ""},           {"lf:x sleep:200 lf:y", "x\ry\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureOutput(HelperPath(), c.arguments), c.expected) << c.arguments;
  }
}

TEST_F(ProcessTest, AMissingProgramIsNotStarted) {
  const std::string missing = (dir_ / ("no_such_program" + std::string(kExeSuffix))).string();
  // Whatever the launch flags, a failed start must give neither a started mark nor a child, so the
  // caller has nothing to release.
  for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 12u, 14u}) {
    LaunchResult launch = LaunchProgram(missing, "", "", flags);
    EXPECT_FALSE(launch.started) << "flags " << flags;
    EXPECT_EQ(launch.child, nullptr);
  }
  EXPECT_EQ(CaptureOutput(missing, ""), "");
}

TEST_F(ProcessTest, ReleasingAChildLeavesItRunning) {
  fs::path marker = dir_ / "late.txt";
  LaunchResult launch =
      LaunchProgram(HelperPath(), "sleep:700 touch:" + marker.string(), "", LaunchKeep);
  ASSERT_NE(launch.child, nullptr);
  ReleaseChild(launch.child);
  // The marker must still be missing here: it shows that the release returned while the program
  // slept and didn't wait for its end.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker); }));
}

TEST_F(ProcessTest, EndingByImageNameEndsOnlyTheFirstMatch) {
  // An unusual name, so that the search doesn't hit some other program on the machine.
  const std::string image = "lcvictim" + std::string(kExeSuffix);
  fs::copy_file(HelperPath(), dir_ / image);
  const std::string program = (dir_ / image).string();
  // Each victim says "up" once it runs under its image name.
  auto startVictim = [&] {
    LaunchResult launch =
        LaunchProgram(program, "lf:up sleep:20000", "", LaunchKeep | LaunchReadOutput);
    if (launch.child) {
      // This read also empties the pipe. Unread output would keep an ended victim active and spoil
      // the count in running().
      EXPECT_EQ(ReadChildLine(launch.child), "up");
    }
    return launch;
  };
  LaunchResult first = startVictim();
  LaunchResult second = startVictim();
  ASSERT_NE(first.child, nullptr);
  ASSERT_NE(second.child, nullptr);
  auto running = [&] {
    return (ChildIsActive(first.child) ? 1 : 0) + (ChildIsActive(second.child) ? 1 : 0);
  };

  // A name with a folder never matches; letter case does not matter.
  EXPECT_EQ(FindProcessByImageName(program), 0u);
  uint32_t found = FindProcessByImageName("LCVICTIM" + std::string(kExeSuffix));
  EXPECT_NE(found, 0u);
  EndProcessByImageName("LCVICTIM" + std::string(kExeSuffix));
  // One ends; had the call ended both, the other would be gone with it.
  ASSERT_TRUE(WaitUntil([&] { return running() < 2; }));
  // 0 here would mean that a single call ended both. Which of the two goes first is left open.
  EXPECT_EQ(running(), 1);

  // The second call ends the other one.
  EndProcessByImageName(image);
  EXPECT_TRUE(WaitUntil([&] { return running() == 0; }));
  EXPECT_FALSE(ChildIsActive(first.child));
  EXPECT_FALSE(ChildIsActive(second.child));
  EXPECT_EQ(FindProcessByImageName(image), 0u);
  ReleaseChild(first.child);
  ReleaseChild(second.child);
}

TEST_F(ProcessTest, EndingAnUnknownProcessReportsFailure) {
  EXPECT_EQ(FindProcessByImageName("no_process_has_this_name.exe"), 0u);
  // 0 is also what a failed search by name returns, so a caller may pass it straight on. On POSIX
  // a kill with id 0 signals the caller's whole process group, so the value has to be turned away.
  EXPECT_FALSE(EndProcessById(0));
}

}  // namespace
