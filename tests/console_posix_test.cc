// The console on a real pseudo-terminal and on pipes: exact bytes, colours,
// keys, the fatal exit and the close (hang-up) handling.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/system.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/program_runner_posix.h"

using namespace testsupport;

namespace {

const std::string kYellow = "\x1b[93;49m";
const std::string kRed = "\x1b[91;49m";
const std::string kGrey = "\x1b[37;49m";

RunOptions Helper(std::vector<std::string> actions) {
  RunOptions options;
  options.argv = {OwnProgramDirectory() + "console_helper"};
  options.argv.insert(options.argv.end(), actions.begin(), actions.end());
  options.timeoutMs = 20000;
  return options;
}

}  // namespace

TEST(ConsolePosix, PlainBytesWhenOutputIsNoTerminal) {
  RunOptions options = Helper({"open:Title", "colour:14,0", "line:Checking", "print:.", "print:.",
                               "line:\\sOK", "colour:7,0", "line:"});
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.output, "Checking\r\n.. OK\r\n\r\n");
  EXPECT_EQ(run.exitCode, 0);
}

TEST(ConsolePosix, ColoursAndTitleBecomeEscapesOnATerminal) {
  RunOptions options = Helper({"open:Ostra\\s1.0", "colour:14,0", "line:Heading", "colour:16,0",
                               "colour:7,16", "colour:7,0", "line:Text\r\n", "close"});
  options.output = OutputTo::Terminal;
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.output,
            "\x1b]0;Ostra 1.0\x07" + kYellow + "Heading\r\n" + kGrey + "Text\r\n\r\n" + "\x1b[0m");
  EXPECT_EQ(run.exitCode, 0);
}

TEST(ConsolePosix, ReadKeyTellsLettersApartAndDoesNotWait) {
  struct Case {
    std::string typed;
    std::string shown;
  } cases[] = {{"Y", "key[Y]"}, {"y", "key[y]"}, {"\x1b", "key[\x1b]"}, {"\x1b[A", ""}};
  for (const Case& c : cases) {
    RunOptions options = Helper({"given", "keys:20:25"});
    options.input = {{150, c.typed}};
    options.output = OutputTo::Terminal;
    RunResult run = RunProgram(options);
    if (c.shown.empty()) {
      EXPECT_EQ(run.output.find("key["), std::string::npos) << "cursor key gave a character";
    } else {
      EXPECT_NE(run.output.find(c.shown + "\r\n"), std::string::npos) << run.output;
    }
  }
  // Nothing typed: an empty key at once.
  RunOptions idleOptions = Helper({"given", "key"});
  idleOptions.output = OutputTo::Terminal;
  RunResult idle = RunProgram(idleOptions);
  EXPECT_EQ(idle.output, "key[]\r\n");
}

TEST(ConsolePosix, ReadKeyOnAPipeTakesOneReadyByte) {
  RunOptions options = Helper({"given", "keys:10:30"});
  options.input = {{100, "Nx"}};
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.output, "key[N]\r\nkey[x]\r\n");
}

TEST(ConsolePosix, FatalExitShowsTheMessageInRedAndWaitsForEnter) {
  RunOptions options =
      Helper({"open:T", "colour:14,0", "line:Checking", "fatal:Error!\\sBoom", "line:never"});
  options.input = {{300, "abc"}, {200, "\r"}};
  options.output = OutputTo::Terminal;
  RunResult run = RunProgram(options);
  std::string expected =
      "\x1b]0;T\x07" + kYellow + "Checking\r\n" + kRed + "\r\nError! Boom\r\n" + kGrey;
  // Typed keys are echoed by the terminal's line mode; the raw test
  // terminal echoes nothing, so the output ends with the grey colour.
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.timedOut);
  EXPECT_GE(run.elapsedMs, 450) << "the program ended before Enter was pressed";
}

TEST(ConsolePosix, FatalExitEndsAtTheEndOfInput) {
  RunOptions options = Helper({"fatal:Error!\\sNetwork\\sproblem"});
  options.closeInputAfterSteps = true;
  options.input = {{50, ""}};
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.output, "\r\nError! Network problem\r\n");
  EXPECT_EQ(run.exitCode, 0);
}

TEST(ConsolePosix, ClosingTheConsoleRunsTheReleaseAndEndsTheProcess) {
  const ScratchDirectory scratch("lc_marker_");
  const std::string marker = (scratch.path / "marker").string();
  RunOptions options = Helper({"open:T", "marker:" + marker, "readline"});
  options.hangUpAfterMs = 500;
  options.output = OutputTo::Terminal;
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.termSignal, SIGHUP);
  std::ifstream written(marker);
  std::string text;
  std::getline(written, text);
  EXPECT_EQ(text, "released");
  std::filesystem::remove(marker);
}

TEST(ConsolePosix, ReadLineTakesCrLfAsOneLineEnd) {
  RunOptions options = Helper({"given", "readline", "readline", "readline"});
  options.input = {{50, "a\r\nb\nc\r"}};
  options.closeInputAfterSteps = true;
  RunResult run = RunProgram(options);
  EXPECT_EQ(run.output, "got[a]\r\ngot[b]\r\ngot[c]\r\n");
}
