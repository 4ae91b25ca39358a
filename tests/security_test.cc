// Hostile files, parameters and servers: a follow-up program swapped after
// its check never runs, a typed duration cannot add to the trigger request,
// and a server's header bytes reach the console title only bounded and
// without control bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/console_colour.h"
#include "common/process.h"
#include "common/verified_launch.h"
#include "controller/header_walk.h"
#include "controller/http.h"
#include "controller/startup_rules.h"
#include "controller/timings.h"
#include "tests/support/files.h"
#include "tests/support/timings.h"
#include "tests/support/console_text.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/scratch_directory.h"

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

// Short waits for the in-process requests, set before the first
// ActiveTimings() call; a value already in the environment wins.
const bool kShortTimings = UseInProcessTimings("probeTimeout=3000,fetchTimeout=3000");

// The runs of Linecheck: short waits, and a handshake that gives up fast.
const char kRunTimings[] =
    "beforeRelay=100,beforeFirstTest=100,handOver=1500,probeTimeout=3000,fetchTimeout=3000,"
    "handshakePoll=20";

// The cast matters: plain char may be signed, and then a byte such as 0xc3 would be negative and
// count as below 0x20. Bytes from 0x80 up pass as text here, so a caller that cares about the
// one-byte CSI 0x9b has to look for it separately.
bool HasControlByte(const std::string& text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// A follow-up program replaced between its check and its start.

enum class Replacement {
  RenameOver,         // another file renamed over the checked path
  DeleteAndRecreate,  // the path deleted, another file created under it
  OverwriteInPlace,   // the checked file's own bytes overwritten
};

// The hook is a plain function that receives just a path, so this global carries the orders to it
// (how, swappedBytes) and its findings back (calls, seenPath, replaced). Set the orders before the
// launch and read the findings after it.
struct Swap {
  Replacement how = Replacement::RenameOver;
  std::string swappedBytes;
  int calls = 0;
  std::string seenPath;
  bool replaced = false;
} swap;

// Runs inside LaunchIfDigestMatches once the digest has matched. It records the call first, so a
// replacement that fails still shows up as a call with replaced left false.
void ReplaceAfterTheCheck(const std::string& path) {
  ++swap.calls;
  swap.seenPath = path;
  switch (swap.how) {
    case Replacement::RenameOver: {
      // The new file is written beside the target, so the rename stays within one filesystem and
      // swaps the name in one step. A descriptor already open on the checked file keeps the old
      // bytes.
      std::string next = path + ".next";
      WriteFile(next, swap.swappedBytes);
      // The replacement gets its run bit, so that it could really start if the launch went back to
      // the path; otherwise its absence would prove nothing.
      fs::permissions(next, fs::perms::owner_all);
      swap.replaced = std::rename(next.c_str(), path.c_str()) == 0;
      break;
    }
    case Replacement::DeleteAndRecreate:
      // Without the unlink, WriteFile would meet the existing file, and this case would not put a
      // new file under the old name.
      swap.replaced = unlink(path.c_str()) == 0;
      WriteFile(path, swap.swappedBytes);
      fs::permissions(path, fs::perms::owner_all);
      break;
    case Replacement::OverwriteInPlace: {
      // No O_CREAT: the file must still exist, and it stays the same file, so even a descriptor
      // opened before the check would now read the swapped bytes. This is the case that holding
      // the file open does not cover.
      int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) break;
      // A short write counts as a failed replacement, because the path would then hold neither
      // program in full.
      swap.replaced = write(fd, swap.swappedBytes.data(), swap.swappedBytes.size()) ==
                      static_cast<ssize_t>(swap.swappedBytes.size());
      close(fd);
      break;
    }
  }
}

// Works with two built programs that leave different marks in records_, so a test can tell from
// the files there which one ran. The digest handed to the launch is that of the checked program.
class SwappedFollowUp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(directory_);
    fs::create_directories(records_);
    // Set in the test's own environment, from which the launched program learns where to leave its
    // mark.
    setenv("LC_IDENTITY_DIR", records_.c_str(), 1);
    // The global outlives each test, so orders and findings of an earlier one are wiped before the
    // new bytes are loaded.
    swap = Swap();
    swap.swappedBytes = ReadFile(BuiltProgram("launch_identity_swapped"));
    ASSERT_FALSE(swap.swappedBytes.empty());
    checkedDigest_ = Sha256OfFile(BuiltProgram("launch_identity_checked"));
    // A SHA-256 digest is 32 bytes, hence 64 hex digits; any other length means that the program
    // could not be hashed.
    ASSERT_EQ(checkedDigest_.size(), 64u);
    // With identical programs the marks and digests could not show which one was started.
    ASSERT_NE(checkedDigest_, Sha256OfFile(BuiltProgram("launch_identity_swapped")));
  }
  void TearDown() override {
    // Repeated here because a failed assertion can leave a test before its own reset, and the hook
    // would then fire in the next test's launch.
    SetAfterCheckHookForTests(nullptr);
    unsetenv("LC_IDENTITY_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The downloaded copy as the hand-over leaves it: no run bit yet.
  fs::path CachedCopy() {
    // copy_file with no options fails when the target exists, and in the loop the path still holds
    // the replacement from the case before.
    fs::path cached = directory_ / "Quickrate";
    fs::remove(cached);
    fs::copy_file(BuiltProgram("launch_identity_checked"), cached);
    fs::permissions(cached, fs::perms::owner_read | fs::perms::owner_write);
    return cached;
  }

  // Members are initialised in this order, so root_ must stay ahead of the two paths built from
  // it.
  fs::path root_ = MakeScratchDirectory("lc_swap_");
  fs::path directory_ = root_ / "temp";
  fs::path records_ = root_ / "records";
  std::string checkedDigest_;
};

TEST_F(SwappedFollowUp, OnlyTheCheckedBytesEverRun) {
  struct Case {
    const char* name;
    Replacement how;
  } const kCases[] = {
      {"another file renamed over it", Replacement::RenameOver},
      {"deleted and created anew", Replacement::DeleteAndRecreate},
      {"overwritten in place", Replacement::OverwriteInPlace},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Marks of the previous case would otherwise satisfy, or break, the checks on this one.
    fs::remove_all(records_);
    fs::create_directories(records_);
    fs::path cached = CachedCopy();
    swap.how = c.how;
    swap.calls = 0;
    swap.replaced = false;

    // Taken before the launch and compared right after it: whatever the launch opens to read, copy
    // or start the program must be closed again in this process.
    std::map<int, std::string> before = OpenDescriptors();
    SetAfterCheckHookForTests(ReplaceAfterTheCheck);
    VerifiedLaunchResult result =
        LaunchIfDigestMatches(cached.string(), checkedDigest_, directory_.string());
    SetAfterCheckHookForTests(nullptr);
    EXPECT_EQ(OpenDescriptors(), before);

    // A swap after the check is not an error to the launch: it still reports Started, because it
    // runs the bytes it checked and not what the path holds now.
    EXPECT_EQ(result, VerifiedLaunchResult::Started);
    EXPECT_EQ(swap.calls, 1);
    EXPECT_EQ(swap.seenPath, cached.string());
    // The swap took place: the path now holds the other program.
    EXPECT_TRUE(swap.replaced);
    EXPECT_EQ(ReadFile(cached), swap.swappedBytes);

    // The started program works in directory_: once it has ended, its
    // marks are complete.
    EXPECT_TRUE(ProcessesStillUnder(root_.string()).empty());
    EXPECT_FALSE(fs::exists(records_ / "ran-swapped")) << "the swapped-in program ran";
    EXPECT_EQ(ReadFile(records_ / "ran-checked"), "checked\n")
        << "the checked program ran not exactly once";
  }
}

TEST_F(SwappedFollowUp, AFailedCheckStartsNothingAndCallsNoHook) {
  fs::path cached = CachedCopy();
  std::map<int, std::string> before = OpenDescriptors();
  SetAfterCheckHookForTests(ReplaceAfterTheCheck);
  VerifiedLaunchResult result =
      LaunchIfDigestMatches(cached.string(), std::string(64, 'a'), directory_.string());
  SetAfterCheckHookForTests(nullptr);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(result, VerifiedLaunchResult::CheckFailed);
  EXPECT_EQ(swap.calls, 0);
  EXPECT_TRUE(ProcessesStillUnder(root_.string()).empty());
  EXPECT_TRUE(fs::is_empty(records_));
}

TEST_F(SwappedFollowUp, AScriptWithAMatchingDigestRunsFromTheCheckedCopy) {
  // The interpreter reads the script through the sealed copy's descriptor,
  // so it runs even after the file on disk was replaced.
  fs::path script = directory_ / "Quickrate";
  // The script writes its own $0 into the mark, which reveals the path that the interpreter was
  // given to read.
  WriteFile(script, "#!/bin/sh\necho \"script $0\" > \"$LC_IDENTITY_DIR/ran-script\"\n");
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  // The digest has to be taken before the launch, while the file still holds the original script.
  const std::string digest = Sha256OfFile(script.string());
  swap.how = Replacement::OverwriteInPlace;
  swap.swappedBytes = "#!/bin/sh\necho swapped > \"$LC_IDENTITY_DIR/ran-swapped\"\n";

  std::map<int, std::string> before = OpenDescriptors();
  SetAfterCheckHookForTests(ReplaceAfterTheCheck);
  VerifiedLaunchResult result = LaunchIfDigestMatches(script.string(), digest, directory_.string());
  SetAfterCheckHookForTests(nullptr);
  EXPECT_EQ(OpenDescriptors(), before);

  EXPECT_EQ(result, VerifiedLaunchResult::Started);
  EXPECT_TRUE(swap.replaced);
  // The script works in directory_: once it has ended, its mark is complete.
  EXPECT_TRUE(ProcessesStillUnder(root_.string()).empty());
  // Only the prefix is compared, since the descriptor number may differ from run to run. The path
  // in directory_ here would mean that the script was read from the replaced file.
  EXPECT_TRUE(ReadFile(records_ / "ran-script").starts_with("script /dev/fd/"))
      << ReadFile(records_ / "ran-script");
  EXPECT_FALSE(fs::exists(records_ / "ran-swapped"));
}

// ---------------------------------------------------------------------------
// Runs of Linecheck against the reference server on loopback.

class HostileRun : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.Stop();
    EXPECT_TRUE(ProcessesStillUnder(tree_.root.string()).empty());
  }

  // Stops a server from an earlier loop pass first, so each case can call this with options of its
  // own.
  bool StartServer(const std::vector<std::string>& options) {
    server_.Stop();
    return server_.Start(options, (tree_.root / "requests.log").string());
  }

  std::vector<std::string> HeadsStartingWith(const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& head : server_.RequestHeads()) {
      if (head.starts_with(start)) found.push_back(head);
    }
    return found;
  }

  // server_ is declared after tree_ and so destroyed before it, while the directory of its request
  // log is still there.
  ProgramTree tree_{"hostile"};
  ReferenceTestServer server_;
};

// The typed text must arrive as one encoded t= value. In the first case the space becomes %20, the
// slash %2F, CR LF %0D%0A and the colon %3A; in the second, & and = become %26 and %3D, so no
// second parameter appears.
TEST_F(HostileRun, TypedDurationCannotAddToTheTriggerRequest) {
  struct Case {
    const char* duration;
    const char* query;  // the t= value as sent
  } const kCases[] = {
      {"1 HTTP/1.1\r\nX-Evil: 1", "1%20HTTP%2F1.1%0D%0AX-Evil%3A%201"},
      {"1&t=9", "1%26t%3D9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    // Requests of the previous case would otherwise be counted with this one's, and the check for
    // exactly one trigger would fail.
    fs::remove(tree_.root / "requests.log");
    ASSERT_TRUE(StartServer({"--rate", "1M"}));
    std::string program = tree_.InstallController("lc_inject");
    // The settings need the server's address, so they are written after the server has started.
    tree_.WriteSettings(server_.BaseUrl());
    RunOptions options = tree_.Options(program, {c.duration}, kRunTimings);
    options.input = {{200, "n", "Press Y to test again, N to exit. "}};
    options.output = OutputTo::Terminal;
    RunResult run = RunProgram(options);
    ASSERT_FALSE(run.timedOut) << StripEscapes(run.output);
    EXPECT_EQ(run.exitCode, 0);

    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    std::vector<std::string> triggers = HeadsStartingWith("GET /iperftest.php");
    ASSERT_EQ(triggers.size(), 1u) << StripEscapes(run.output);
    // The whole head is compared, so an added parameter, an extra header or a changed order fails
    // the test, not just the text expected here.
    EXPECT_EQ(triggers[0], std::string("GET /iperftest.php?v=1.0&t=") + c.query +
                               " HTTP/1.1\r\nAccept: */*\r\nHost: " + host +
                               "\r\nConnection: close\r\n\r\n");
    // No request carries a header line of the typed text.
    for (const std::string& head : server_.RequestHeads()) {
      // The newline is part of the search: the encoded value itself contains X-Evil after %0A, and
      // only a real line start would make it a header.
      EXPECT_EQ(head.find("\nX-Evil"), std::string::npos) << head;
    }
    // The duration reaches the title too: without its control bytes.
    EXPECT_TRUE(ForeignEscapes(run.output).empty());
    std::vector<std::string> titles = Titles(run.output);
    ASSERT_EQ(titles.size(), 2u);
    for (const std::string& title : titles) EXPECT_FALSE(HasControlByte(title)) << title;
    EXPECT_EQ(FindProcessByImageName("lc_inject"), 0u);
    EXPECT_TRUE(ProcessesStillUnder(tree_.root.string()).empty());
  }
}

// Hostile address probe answers: the probe keeps at most 1023 bytes, up to
// the first zero byte; the walk takes the address from that text; the title
// carries it without control bytes.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kNetworkLine = "Network: KELM-FTTX\r\n";
const std::string kEscapes = "\x1b]0;owned\x07\x1b[2J\x08\x7f\t\x01";
// A zero byte, and a title sequence behind it that must never be seen.
const std::string kAfterZero = std::string(1, '\0') + "\x1b]0;after-zero\x07";
// None of these bytes is below 0x20 or equal to 0x7f, so HasControlByte accepts them, and they are
// expected to stay in the title.
const std::string kNonAscii = "\xc3\xa9\xe2\x80\xae\xff";
// C1 controls: the one-byte CSI, and CSI in UTF-8.
const std::string kC1 =
    "\x9b"
    "2J\xc2\x9b"
    "31m";

// One raw answer and what WalkProbeHeaders must make of it. An empty split means that the answer
// is sent without a pause; an empty network means that its header was cut off.
struct HostileAnswer {
  const char* name;
  std::string answer;
  std::string split;  // offsets where the server pauses: separate receives
  std::string address;
  std::string network;
};

std::vector<HostileAnswer> HostileAnswers() {
  // 913 characters. With the 17-byte status line, the 19-byte header name and the line end that
  // makes 951 bytes, and the 20-byte network line ends at 971, within the 1023 kept.
  const std::string longAddress = "198.51.100.23" + std::string(900, '9');
  // 1113 characters. After 17 + 19 bytes there is room for 987 of them, so the address is cut
  // there and the network line is lost.
  const std::string tooLong = "198.51.100.23" + std::string(1100, '9');
  // Where a zero byte or a pause ends the text, the address ends there too: with a split at 45, 36
  // bytes go to the status line and header name, and the remaining 9 are "203.0.113".
  return {
      {"a long address that fits",
       kOk + "Client-IP-Address: " + longAddress + "\r\n" + kNetworkLine + "\r\n", "", longAddress,
       "KELM-FTTX"},
      {"an address that pushes the network past byte 1023",
       kOk + "Client-IP-Address: " + tooLong + "\r\n" + kNetworkLine + "\r\n", "",
       tooLong.substr(0, 1023 - kOk.size() - 19), ""},
      {"escape and control bytes in the address",
       kOk + "Client-IP-Address: 203.0.113.7" + kEscapes + "\r\n" + kNetworkLine + "\r\n", "",
       "203.0.113.7" + kEscapes, "KELM-FTTX"},
      {"non-ASCII bytes in the address",
       kOk + "Client-IP-Address: 203.0.113.8" + kNonAscii + "\r\n" + kNetworkLine + "\r\n", "",
       "203.0.113.8" + kNonAscii, "KELM-FTTX"},
      {"a zero byte inside the address",
       kOk + "Client-IP-Address: 203.0.113.9" + kAfterZero + "\r\n" + kNetworkLine + "\r\n", "",
       "203.0.113.9", ""},
      {"a zero byte after the network",
       kOk + "Client-IP-Address: 203.0.113.10\r\n" + kNetworkLine + "X-Tail: " + kAfterZero +
           "\r\n\r\n",
       "", "203.0.113.10", "KELM-FTTX"},
      {"an answer of 5000 bytes",
       kOk + "Client-IP-Address: 203.0.113.11\r\n" + kNetworkLine +
           "X-Pad: " + std::string(5000, 'p') + "\r\n\r\n",
       "", "203.0.113.11", "KELM-FTTX"},
      {"headers after the first receive",
       kOk + "Client-IP-Address: 203.0.113.12\r\n" + kNetworkLine + "\r\n", "45", "203.0.113", ""},
  };
}

TEST(HostileProbeAnswer, ReachesTheTitleBoundedAndWithoutControlBytes) {
  ASSERT_TRUE(kShortTimings);
  const ScratchDirectory scratch("lc_hostile_answer_");
  const fs::path answerFile = scratch.path / "answer";
  for (const HostileAnswer& c : HostileAnswers()) {
    SCOPED_TRACE(c.name);
    WriteFile(answerFile, c.answer);
    std::vector<std::string> options = {"--raw-response", answerFile.string(), "--raw-pause",
                                        "200"};
    if (!c.split.empty()) options.insert(options.end(), {"--raw-split", c.split});
    LoopbackTestServer server(options);
    ASSERT_TRUE(server.started());

    // Taken once the server is up, so its own descriptors are in both lists and only one left open
    // by the fetch would differ.
    std::map<int, std::string> before = OpenDescriptors();
    std::string text = FetchHeaderText(server.BaseUrl() + "/ip/");
    EXPECT_EQ(OpenDescriptors(), before);

    // What the probe keeps: the first receive, at most 1023 bytes, to the first zero.
    size_t firstReceive = c.split.empty() ? c.answer.size() : std::stoul(c.split);
    std::string expected = c.answer.substr(0, std::min<size_t>(firstReceive, 1023));
    // Without a zero byte find returns npos, and substr then keeps the whole text.
    expected = expected.substr(0, expected.find('\0'));
    EXPECT_EQ(text, expected);
    EXPECT_LE(text.size(), 1023u);
    EXPECT_EQ(text.find('\0'), std::string::npos);

    TestSession session;
    session.probeResponse = text;
    WalkProbeHeaders(session);
    EXPECT_EQ(session.publicAddress, c.address);
    EXPECT_EQ(session.networkName, c.network);

    std::string title =
        AnsiTitleSequence(AddressConsoleTitle(session.publicAddress, "5", "2024-01-02 03:04:05"));
    ASSERT_TRUE(title.starts_with("\x1b]0;") && title.ends_with("\x07"));
    // Drops the four bytes that open the title sequence and the BEL that closes it; as control
    // bytes, ESC and BEL would fail the check below.
    std::string titleText = title.substr(4, title.size() - 5);
    EXPECT_FALSE(HasControlByte(titleText)) << titleText;
    // The longest address is 987 bytes, so the limit of 1087 leaves 100 for the words, duration
    // and time around it.
    EXPECT_LE(titleText.size(), 1023u + 64u);
  }
  fs::remove(answerFile);
}

TEST_F(HostileRun, HostileAddressOnTheTerminalTitle) {
  struct Case {
    const char* name;
    std::string address;  // in the answer, and in the stand-in address list
    std::string title;    // the title text once the address matched; empty: never set
    std::string message;  // how the run ends
  };
  // 744 bytes in all, so the network line ends at byte 802 and is still read; the second case
  // pushes it out and ends with the network error.
  const std::string hostile = "203.0.113.77" + kEscapes + kC1 + kNonAscii + std::string(700, '7');
  // What is left of the address once the control bytes are gone: ESC, BEL and the like vanish, as
  // do both forms of CSI, while their printable remains such as "]0;owned" and "31m" stay as
  // harmless text.
  const std::string shown = "203.0.113.77]0;owned[2J2J31m" + kNonAscii + std::string(700, '7');
  const Case kCases[] = {
      {"escapes, control bytes, non-ASCII, 700 more bytes", hostile,
       "Ostra Revod Over Ovev 1.0 " + shown + " Test time 5 seconds ",
       "Please close firewall or allow UDP port 5001\r\nTest failed\r\n"},
      {"an address that pushes the network past byte 1023", "203.0.113.78" + std::string(1100, '8'),
       "", "\r\nError! For Ostra FTTX network only\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path answer = tree_.root / "answer.bin";
    WriteFile(answer, kOk + "Client-IP-Address: " + c.address + "\r\n" + kNetworkLine +
                          "X-Tail: " + kAfterZero + "\r\n\r\n");
    ASSERT_TRUE(StartServer({"--raw-response", answer.string()}));
    WriteFile(tree_.records / "addresses.txt", "    inet " + c.address + "/24 scope global\n");
    tree_.AddStandIn("ip", "case \"$1\" in addr) cat '" +
                               (tree_.records / "addresses.txt").string() +
                               "';; *) echo 'lo: RX 0 TX 0';; esac");
    std::string program = tree_.InstallController("lc_title");
    tree_.WriteSettings(server_.BaseUrl());

    RunOptions options = tree_.Options(program, {"5"}, kRunTimings);
    options.input = {{100, "\r", c.message}};
    options.output = OutputTo::Terminal;
    RunResult run = RunProgram(options);
    ASSERT_FALSE(run.timedOut) << StripEscapes(run.output);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(StripEscapes(run.output).ends_with(c.message)) << StripEscapes(run.output);

    EXPECT_EQ(ForeignEscapes(run.output), std::vector<std::string>());
    std::vector<std::string> titles = Titles(run.output);
    // One title is set before the address is known and a second one once it has matched, so a
    // refused address leaves just the first.
    ASSERT_EQ(titles.size(), c.title.empty() ? 1u : 2u);
    if (!c.title.empty()) {
      // Only the start is compared, because the time that follows differs from run to run.
      EXPECT_TRUE(titles[1].starts_with(c.title)) << titles[1];
    }
    for (const std::string& title : titles) {
      EXPECT_FALSE(HasControlByte(title));
      // HasControlByte does not cover this byte. The search also finds the UTF-8 form of CSI,
      // whose second byte is 0x9b.
      EXPECT_EQ(title.find('\x9b'), std::string::npos) << "a C1 control in the title";
    }
    // Searched in the complete output, not just in the titles: nothing behind the zero byte may be
    // printed anywhere.
    EXPECT_EQ(run.output.find("after-zero"), std::string::npos);
    EXPECT_EQ(FindProcessByImageName("lc_title"), 0u);
    EXPECT_TRUE(UdpPortIsFree(5001));
  }
}

}  // namespace
