// Benchrelay as a process, with stand-ins for iperf and wget: what it
// prints, what it logs, and how it starts each upload.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/console_colour.h"
#include "tests/support/console_text.h"
#include "tests/support/files.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/wait_until.h"

using namespace testsupport;

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const char kTestUrl[] = "http://198.51.100.7/raruzadizuvavavir.php";
const char kWgetHeader[] = "--header=Content-Type: multipart/form-Data; boundary=FILEUPLOAD";

std::string Body(const std::vector<std::string>& logLines) {
  std::string body =
      "--FILEUPLOAD\r\n"
      "Content-Disposition: form-data; name='userfile'; filename='duvorada.log'\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n";
  for (const std::string& line : logLines) body += line + "\r\n";
  return body + "\r\n--FILEUPLOAD--\r\n";
}

// Directives of the stand-in iperf (testdata/fake_iperf.cc): wait until the
// stand-in wget has recorded its run-th upload; pause 200 ms.
std::string AwaitUpload(int run) { return std::string(1, '\x02') + std::to_string(run); }
const std::string kPause(1, '\x01');

// One relay run in a program tree: bin/Benchrelay (a copy, with
// linecheck.ini beside it); work/ its current directory, with "iperf" ->
// the stand-in; stand-ins/wget -> the stand-in wget, and PATH holds only
// this directory; records/ what the stand-ins record.
class RelayProcessTest : public testing::Test {
 protected:
  RelayProcessTest() {
    tree_.InstallRelay();
    WriteFile(tree_.bin / "linecheck.ini", std::string("results_url=") + kTestUrl + "\n");
    fs::create_symlink(BuiltProgram("relay_fake_wget"), tree_.standIns / "wget");
    env_ = BaseEnvironment(path_);
    env_["TEMP"] = temp_;
    env_["RELAY_FAKE_SCRIPT"] = (tree_.root / "script").string();
    env_["RELAY_FAKE_RECORD_DIR"] = records_;
  }

  // The relay (or `argv`) in work/ with nothing but env_ as its environment.
  RunOptions RelayOptions(OutputTo output = OutputTo::Pipe,
                          std::vector<std::string> argv = {"Benchrelay", "-sui1", "-w10M"}) {
    RunOptions options;
    options.argv = std::move(argv);
    options.argv[0] = bin_ + "/" + options.argv[0];
    options.environment = env_;
    options.inheritEnvironment = false;
    options.workingDirectory = work_;
    options.output = output;
    return options;
  }

  void UseScript(const std::string& bytes) {
    WriteFile(tree_.root / "script", bytes);
    fs::create_symlink(BuiltProgram("relay_fake_iperf"), work_ + "/iperf");
  }

  // Runs the relay to its end; its output.
  std::string RunRelay(OutputTo output = OutputTo::Pipe) {
    RunningProgram relay(RelayOptions(output));
    EXPECT_TRUE(relay.started());
    int status = relay.WaitForExit(seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return relay.Output();
  }

  std::string WgetRecord(int run) { return records_ + "/wget-" + std::to_string(run); }

  std::vector<std::string> WgetArguments(int run) {
    return ConsoleLines(ReadFile(WgetRecord(run) + "/args.txt"));
  }

  std::vector<std::string> ExpectedWgetArguments(const std::string& url) {
    return {"-qO/dev/null", "--post-file=duvorada.log", kWgetHeader, url};
  }

  ProgramTree tree_{"relay_process"};
  const std::string bin_ = tree_.bin.string(), work_ = tree_.work.string(),
                    temp_ = tree_.temp.string(), path_ = tree_.standIns.string(),
                    records_ = tree_.records.string();
  Environment env_;
};

const char kPeerClassic[] = "[  3] local 0.0.0.0 port 5001 connected with 203.0.113.1 port 40000";
const char kHeading[] =
    "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams";
const char kClassic1[] =
    "[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms    0/  852 (0%)";
const char kClassic2[] =
    "[  3]  1.0- 2.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms   14/  852 (1.6%)";
const char kClassicSummary[] =
    "[  3]  0.0- 3.0 sec  3.57 MBytes  10.0 Mbits/sec   0.020 ms   14/ 2556 (0.55%)";
const char kClassicOutOfOrder[] = "[  3]  0.0- 3.0 sec  1 datagrams received out-of-order";
const char kPeerModern[] =
    "[  1] local 203.0.113.2 port 5001 connected with 203.0.113.1 port 40001";
const char kModern1[] =
    "[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.002 ms 519/10702 (4.8%)";
const char kModernSummary[] =
    "[  1] 0.0000-3.0002 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)";

TEST_F(RelayProcessTest, TwoTestsInOneRun) {
  WriteFile(work_ + "/iperf.log", "kept from an earlier run\r\n");
  // LF and CR LF ends, empty lines, a line of spaces, a CR inside a line;
  // the stand-in waits for each upload's wget before going on, and ends
  // with a piece that has no LF.
  UseScript(std::string("before the first test\n") + "\n" + kPeerClassic + "\r\n" + kHeading +
            "\n" + kClassic1 + "\r\n" + "\r\n" + "   \n" + kClassic2 + "\n" + "a\rb\n" +
            kClassicSummary + "\n" + AwaitUpload(1) + kClassicOutOfOrder + "\n" + kPeerModern +
            "\n" + kModern1 + "\n" + kPause + kModernSummary + "\n" + AwaitUpload(2) +
            "last words without LF");

  std::string output = RunRelay();

  EXPECT_EQ(output, CrLfLines({"before the first test", kPeerClassic, kHeading, kClassic1, "   ",
                               kClassic2, "ab", kClassicSummary, kClassicOutOfOrder, kPeerModern,
                               kModern1, kModernSummary, "last words without LF"}));

  // The second peer line restarted the log: it holds the second test alone.
  EXPECT_EQ(ReadFile(work_ + "/iperf.log"),
            CrLfLines({kPeerModern, kModern1, kModernSummary, "last words without LF"}));

  // The stand-in iperf: the relay's parameters, started in the relay's
  // current directory.
  EXPECT_EQ(ReadFile(records_ + "/iperf.txt"),
            "cwd=" + fs::canonical(work_).string() + "\narg=-sui1\narg=-w10M\n");

  // One upload per summary, each with the whole log of that moment.
  ASSERT_TRUE(WaitForFile(WgetRecord(2) + "/done", seconds(10)));
  EXPECT_EQ(ReadFile(WgetRecord(1) + "/body"),
            Body({kPeerClassic, kHeading, kClassic1, "   ", kClassic2, "ab", kClassicSummary}));
  EXPECT_EQ(ReadFile(WgetRecord(2) + "/body"), Body({kPeerModern, kModern1, kModernSummary}));
  for (int run : {1, 2}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(WgetArguments(run), ExpectedWgetArguments(kTestUrl));
    EXPECT_EQ(ReadFile(WgetRecord(run) + "/cwd.txt"), fs::canonical(temp_).string());
  }
  EXPECT_FALSE(fs::exists(WgetRecord(3)));
  // The body file stays in TEMP: the last upload's.
  EXPECT_EQ(ReadFile(temp_ + "/duvorada.log"), Body({kPeerModern, kModern1, kModernSummary}));
}

TEST_F(RelayProcessTest, LinesBeforeAnyNewTestAreAppendedToTheOldLog) {
  WriteFile(work_ + "/iperf.log", "kept from an earlier run\r\n");
  UseScript(std::string(kClassic1) + "\n" + kClassic2 + "\n");

  EXPECT_EQ(RunRelay(), CrLfLines({kClassic1, kClassic2}));
  EXPECT_EQ(ReadFile(work_ + "/iperf.log"),
            CrLfLines({"kept from an earlier run", kClassic1, kClassic2}));
  EXPECT_FALSE(fs::exists(WgetRecord(1)));
}

TEST_F(RelayProcessTest, ColoursOnATerminal) {
  UseScript(std::string(kPeerModern) + "\n" + kModern1 + "\n" + kModernSummary + "\n" +
            AwaitUpload(1) + kClassic1 + "\n");

  std::string output = RunRelay(OutputTo::Terminal);

  auto coloured = [](int32_t colour, const std::string& line) {
    return AnsiColourSequence(colour, 0) + line + "\r\n" + AnsiColourSequence(7, 0);
  };
  EXPECT_EQ(output, coloured(7, kPeerModern) + coloured(12, kModern1) +
                        coloured(10, kModernSummary) + coloured(10, kClassic1));
  // No escape sequence reaches the log.
  EXPECT_EQ(ReadFile(work_ + "/iperf.log"),
            CrLfLines({kPeerModern, kModern1, kModernSummary, kClassic1}));
}

// The Windows iperf warns on standard error when the sender has gone before
// it took the server's report; the warning reaches the console as iperf
// wrote it (LF only, no colour), and is neither relayed nor logged.
TEST_F(RelayProcessTest, IperfStandardErrorReachesTheConsoleUnrelayed) {
  const std::string warning = "[164] WARNING: ack of last datagram failed.\n";
  UseScript(std::string(kPeerModern) + "\n" + kModernSummary + "\n" + AwaitUpload(1) + "\x03" +
            warning + kPause + kClassic1 + "\n");

  EXPECT_EQ(RunRelay(),
            CrLfLines({kPeerModern, kModernSummary}) + warning + CrLfLines({kClassic1}));
  EXPECT_EQ(ReadFile(work_ + "/iperf.log"), CrLfLines({kPeerModern, kModernSummary, kClassic1}));
  EXPECT_EQ(ReadFile(WgetRecord(1) + "/body"), Body({kPeerModern, kModernSummary}));
}

TEST_F(RelayProcessTest, IperfMissingMeansNoOutputAndNoFiles) {
  // No iperf in work/, bin/ or on PATH (which holds only the stand-in wget).
  std::string output = RunRelay();

  EXPECT_EQ(output, "");
  EXPECT_FALSE(fs::exists(work_ + "/iperf.log"));
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_TRUE(fs::is_empty(temp_));
  EXPECT_TRUE(fs::is_empty(records_));
}

TEST_F(RelayProcessTest, TempUnsetUsesTheSystemsTemporaryDirectory) {
  // On Linux TEMP falls back to TMPDIR (then /tmp); the body and wget's
  // working directory follow it.
  env_.erase("TEMP");
  const std::string tmpdir = (tree_.root / "tmpdir").string();
  fs::create_directory(tmpdir);
  env_["TMPDIR"] = tmpdir;
  UseScript(std::string(kPeerModern) + "\n" + kModernSummary + "\n" + AwaitUpload(1));

  RunRelay();

  ASSERT_TRUE(WaitForFile(WgetRecord(1) + "/done", seconds(10)));
  EXPECT_EQ(ReadFile(WgetRecord(1) + "/cwd.txt"), fs::canonical(tmpdir).string());
  EXPECT_EQ(ReadFile(WgetRecord(1) + "/body"), Body({kPeerModern, kModernSummary}));
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(RelayProcessTest, LogThatCannotBeOpenedStillShowsLinesAndUploads) {
  fs::create_directory(work_ + "/iperf.log");
  UseScript(std::string(kClassic1) + "\n" + kClassicSummary + "\n" + AwaitUpload(1) + kClassic2 +
            "\n");

  EXPECT_EQ(RunRelay(), CrLfLines({kClassic1, kClassicSummary, kClassic2}));

  ASSERT_TRUE(WaitForFile(WgetRecord(1) + "/done", seconds(10)));
  EXPECT_EQ(ReadFile(WgetRecord(1) + "/body"), Body({}));
  EXPECT_TRUE(fs::is_directory(work_ + "/iperf.log"));
}

TEST_F(RelayProcessTest, ConsoleClosedWhileRunningLeavesACompleteLog) {
  std::string longPause;
  for (int i = 0; i < 10; ++i) longPause += kPause;
  UseScript(std::string(kPeerModern) + "\n" + kModern1 + "\n" + longPause + kModernSummary + "\n");

  RunningProgram relay(RelayOptions(OutputTo::Pipe, {"Benchrelay"}));
  ASSERT_TRUE(relay.WaitForOutput(std::string(kModern1) + "\r\n", seconds(10)));
  // A line is shown, then logged: the hang-up comes once it is in the log.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(work_ + "/iperf.log") == CrLfLines({kPeerModern, kModern1});
      },
      seconds(10)));
  // The console's close event is a hang-up here.
  ASSERT_EQ(kill(relay.pid(), SIGHUP), 0);
  int status = relay.WaitForExit(seconds(10));

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
  EXPECT_EQ(ReadFile(work_ + "/iperf.log"), CrLfLines({kPeerModern, kModern1}));
  EXPECT_FALSE(fs::exists(WgetRecord(1)));
}

TEST_F(RelayProcessTest, ResultsUrlThatFailsItsFormKeepsTheDefault) {
  WriteFile(bin_ + "/linecheck.ini", "results_url=ftp://elsewhere/raruzadizuvavavir.php\n");
  UseScript(std::string(kModernSummary) + "\n" + AwaitUpload(1));

  RunRelay();

  ASSERT_TRUE(WaitForFile(WgetRecord(1) + "/done", seconds(10)));
  EXPECT_EQ(WgetArguments(1), ExpectedWgetArguments(DEFAULT_RESULTS_URL));
}

TEST_F(RelayProcessTest, SettingsLinesItDoesNotKnowArePassedOver) {
  // A byte-order mark before the first key, a typo and a line without '=':
  // the relay still takes its URL and shows nothing of its own.
  WriteFile(bin_ + "/linecheck.ini", std::string("\xEF\xBB\xBFresults_url=") + kTestUrl +
                                         "\r\ntest_sever_url=http://x\r\nno equals here\r\n");
  UseScript(std::string(kModernSummary) + "\n" + AwaitUpload(1));

  EXPECT_EQ(RunRelay(), CrLfLines({kModernSummary}));

  ASSERT_TRUE(WaitForFile(WgetRecord(1) + "/done", seconds(10)));
  EXPECT_EQ(WgetArguments(1), ExpectedWgetArguments(kTestUrl));
}

TEST_F(RelayProcessTest, ControlBytesInALineNeverReachTheTerminal) {
  // C0, DEL and C1 controls (one-byte and UTF-8) in a report line.
  const std::string hostile = std::string(
                                  "[  1] local 0.0.0.0 port 5001 \x1b]0;x\x07\x9b"
                                  "2J") +
                              "\xc2\x9b"
                              "31m\x7f\xc3\xa9 done";
  UseScript(hostile + "\n" + kModern1 + "\n");

  std::string output = RunRelay(OutputTo::Terminal);

  auto coloured = [](int32_t colour, const std::string& line) {
    return AnsiColourSequence(colour, 0) + line + "\r\n" + AnsiColourSequence(7, 0);
  };
  EXPECT_EQ(output, coloured(7, "[  1] local 0.0.0.0 port 5001 ]0;x2J31m\xc3\xa9 done") +
                        coloured(12, kModern1));
  // The log keeps the bytes as iperf wrote them.
  EXPECT_EQ(ReadFile(work_ + "/iperf.log"), CrLfLines({hostile, kModern1}));
}

}  // namespace
