// The two requests against the reference test server on loopback: exact
// request bytes, every body mode, the status test, refusals and time-outs.
#include "controller/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/system.h"
#include "tests/support/files.h"
#include "tests/support/timings.h"
#include "tests/support/reference_server_posix.h"
#include "controller/timings.h"

using namespace testsupport;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Short time-outs, set before the first ActiveTimings() call; a value
// already in the environment wins, and the tests read what is in force.
const bool kShortTimings =
    UseInProcessTimings("probeTimeout=3000,fetchTimeout=3000,untilCloseTimeout=300");

// Uses the steady clock, so a change of the system time during a test can't distort the result;
// fractions of a millisecond are cut off.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Bytes of every value, zero, CR and LF included, in a fixed order.
std::string PatternBytes(size_t size) {
  // The fixed seed makes each call start the same sequence, so a shorter pattern is a prefix of a
  // longer one and a failure can be repeated byte for byte.
  std::mt19937 generator(20240601);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs its fetches with
    // timings that were not accepted.
    ASSERT_TRUE(kShortTimings);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name plus process id keep parallel runs apart. The id can come round again, so
    // leftovers under the same name are cleared before the directory is made.
    directory_ = fs::temp_directory_path() /
                 ("linecheck_http_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    // Only the path is set here. The file itself must not exist yet, because several tests check
    // whether a fetch creates it.
    target_ = directory_ / "body.bin";
  }
  void TearDown() override { fs::remove_all(directory_); }

  // A server answering every request with the given bytes, pausing at the
  // given offsets so they arrive in separate receives.
  std::unique_ptr<LoopbackTestServer> RawServer(const std::string& answer,
                                                const std::string& splitOffsets = "",
                                                bool hold = false) {
    // Each call overwrites the same answer file, so a test that loops over cases lets one server
    // go before it asks for the next.
    fs::path file = directory_ / "raw_answer.bin";
    WriteFile(file, answer);
    std::vector<std::string> options = {"--raw-response", file.string(), "--raw-pause", "150"};
    if (!splitOffsets.empty()) options.insert(options.end(), {"--raw-split", splitOffsets});
    if (hold) options.push_back("--raw-hold");
    auto server = std::make_unique<LoopbackTestServer>(options);
    // An EXPECT, since gtest's ASSERT macros return without a value and so can't stand in a
    // function that returns one.
    EXPECT_TRUE(server->started());
    return server;
  }

  // A server that serves `followUp` as /dl/Quickrate.exe with the faults given.
  std::unique_ptr<LoopbackTestServer> FollowUpServer(const std::string& followUp,
                                                     std::vector<std::string> faults) {
    fs::path file = directory_ / "Quickrate.exe";
    WriteFile(file, followUp);
    std::vector<std::string> options = {"--follow-up", file.string(), "--fault", "no-probe"};
    // Every fault gets its own option: {"302", "chunked"} becomes "--fault 302 --fault chunked",
    // after the "no-probe" that is passed in any case.
    for (const std::string& fault : faults) options.insert(options.end(), {"--fault", fault});
    auto server = std::make_unique<LoopbackTestServer>(options);
    EXPECT_TRUE(server->started());
    return server;
  }

  // Gives back the number of bytes that reached the file. 0 stands for an empty body as well as
  // for a refused answer, so tests that care about the difference also look at the file.
  int32_t Fetch(const LoopbackTestServer& server, const std::string& path) {
    return FetchToFile(server.BaseUrl() + path, target_.string());
  }

  fs::path directory_;
  fs::path target_;
};

TEST_F(HttpTest, HeadRequestBytesAndAnswer) {
  LoopbackTestServer server({});
  ASSERT_TRUE(server.started());
  std::string answer = FetchHeaderText(server.BaseUrl() + "/ip/");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nClient-IP-Address: 127.0.0.1\r\nNetwork: KELM-FTTX\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // The port is not 80, yet the Host header of the probe never carries it.
  std::vector<std::string> heads = server.RequestHeads();
  // Must be fatal: with an empty list the index below would read past the end of the vector.
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], "HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(HttpTest, HostNameIsResolved) {
  LoopbackTestServer server({});
  ASSERT_TRUE(server.started());
  // BaseUrl() holds the numeric address, so the URL is put together by hand to force a name
  // lookup. The Host header must then repeat the name as written, not the address it resolved to.
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/ip/";
  EXPECT_NE(FetchHeaderText(url).find("Client-IP-Address: 127.0.0.1\r\n"), std::string::npos);
  std::vector<std::string> heads = server.RequestHeads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], "HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: localhost\r\n\r\n");
}

TEST_F(HttpTest, GetRequestBytesCarryThePort) {
  LoopbackTestServer server({"--fault", "no-probe"});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(Fetch(server, "/iperfkill.php?v=1.0"), 3);
  EXPECT_EQ(ReadFileIfAny(target_), "OK\n");
  // The URL ends right after the port here; the request line must still carry "/", as heads[1]
  // shows below.
  EXPECT_EQ(Fetch(server, ""), 0);  // "/" is not served: 404
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  std::vector<std::string> heads = server.RequestHeads();
  ASSERT_EQ(heads.size(), 2u);
  // Unlike the probe's HEAD, the GET names the port in its Host header and asks for the connection
  // to be closed. The query string goes out unchanged.
  EXPECT_EQ(heads[0], "GET /iperfkill.php?v=1.0 HTTP/1.1\r\nAccept: */*\r\n" + host +
                          "Connection: close\r\n\r\n");
  EXPECT_EQ(heads[1], "GET / HTTP/1.1\r\nAccept: */*\r\n" + host + "Connection: close\r\n\r\n");
}

TEST_F(HttpTest, EveryBodyModeSavesTheWholeBody) {
  const std::string body = PatternBytes(10000);  // several receives
  struct Case {
    std::vector<std::string> faults;
  };
  const Case kCases[] = {
      {{}},                // Content-Length
      {{"chunked"}},       // chunks of 5, 1, 300, 4096, 17, 1000 bytes
      {{"until-close"}},   // no length, the server closes
      {{"until-silent"}},  // no length, the server falls silent
      {{"302"}},           // the 302 answer's own body
      {{"302", "chunked"}},
  };
  for (const Case& c : kCases) {
    // Builds the label for failure messages: no faults give "length", {"302", "chunked"} gives
    // "302+chunked".
    std::string name = c.faults.empty() ? "length" : c.faults[0];
    if (c.faults.size() > 1) name += "+" + c.faults[1];
    SCOPED_TRACE(name);
    // All cases serve the same body, so a file left by the case before would let a fetch that
    // wrote nothing pass the content check.
    fs::remove(target_);
    auto server = FollowUpServer(body, c.faults);
    // The full count is expected even for "until-silent": when no length was announced, silence
    // for the until-close time-out ends the body normally and is not an error.
    EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), 10000);
    EXPECT_EQ(ReadFileIfAny(target_), body);
  }
}

TEST_F(HttpTest, BodyCutShortLeavesThePartialFile) {
  const std::string body = PatternBytes(10000);
  auto server = FollowUpServer(body, {"cut-short"});
  // The length announced 10000 bytes but half arrive. The result is the count that was saved, not
  // an error value, and what came in stays on disk.
  EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), 5000);
  EXPECT_EQ(ReadFileIfAny(target_), body.substr(0, 5000));
}

TEST_F(HttpTest, EmptyBodies) {
  {
    SCOPED_TRACE("Content-Length 0: an empty file");
    auto server = FollowUpServer("", {});
    EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), 0);
    // ReadFileIfAny tells an empty file from a missing one, so "" here proves that the file was
    // created.
    EXPECT_EQ(ReadFileIfAny(target_), "");
  }
  // The empty file from the first block would make the check for a missing file fail below.
  fs::remove(target_);
  {
    SCOPED_TRACE("first chunk size 0: no file");
    auto server = FollowUpServer("", {"chunked"});
    EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), 0);
    EXPECT_FALSE(fs::exists(target_));
  }
}

TEST_F(HttpTest, OnlyBytesThatReachTheFileAreCounted) {
  // /dev/full refuses every write, as a full disk does.
  const std::string body(300000, 'x');
  for (std::vector<std::string> faults :
       {std::vector<std::string>{}, {"chunked"}, {"until-close"}}) {
    auto server = FollowUpServer(body, faults);
    // Counting received bytes would give 300000 here; 0 shows that a byte counts once its write
    // has succeeded.
    EXPECT_EQ(FetchToFile(server->BaseUrl() + "/dl/Quickrate.exe", "/dev/full"), 0)
        << (faults.empty() ? "length" : faults[0]);
  }
}

TEST_F(HttpTest, NotFoundCreatesNoFileAndLeavesAnOldOneAlone) {
  auto server = FollowUpServer("new", {"404"});
  // Fetched twice, first without a target and then with one. Both outcomes need the status to be
  // judged before the target is opened, since opening it for writing would create or empty it.
  EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), 0);
  EXPECT_FALSE(fs::exists(target_));
  WriteFile(target_, "old");
  EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), 0);
  EXPECT_EQ(ReadFileIfAny(target_), "old");
}

TEST_F(HttpTest, ExistingFileIsReplaced) {
  // The old file is far longer than the new body of 3 bytes, so a fetch that overwrote without
  // truncating would leave a tail of 'x' behind.
  WriteFile(target_, std::string(50000, 'x'));
  auto server = FollowUpServer("abc", {});
  EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), 3);
  EXPECT_EQ(ReadFileIfAny(target_), "abc");
}

TEST_F(HttpTest, NullDeviceTakesTheBody) {
  auto server = FollowUpServer(PatternBytes(3000), {});
  EXPECT_EQ(FetchToFile(server->BaseUrl() + "/dl/Quickrate.exe", kNullDevice), 3000);
}

TEST_F(HttpTest, FileThatCannotBeCreated) {
  auto server = FollowUpServer("abc", {});
  // The folder "missing" is not created by the test, and the fetch must not create it either.
  fs::path inMissingFolder = directory_ / "missing" / "body.bin";
  EXPECT_EQ(FetchToFile(server->BaseUrl() + "/dl/Quickrate.exe", inMissingFolder.string()), 0);
  EXPECT_FALSE(fs::exists(inMissingFolder));
}

TEST_F(HttpTest, UrlWithoutHostSendsNothing) {
  EXPECT_EQ(FetchHeaderText("127.0.0.1/ip/"), "");
  EXPECT_EQ(FetchToFile("127.0.0.1/ip/", target_.string()), 0);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(HttpTest, ProbeAnswerIsTakenWithoutWaitingForTheClose) {
  const std::string answer = "HTTP/1.1 200 OK\r\nClient-IP-Address: 1.2.3.4\r\n\r\n";
  // With the connection held open, a probe that read on until the close would sit out its
  // time-out.
  auto server = RawServer(answer, "", /*hold=*/true);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(FetchHeaderText(server->BaseUrl() + "/ip/"), answer);
  // The limit is read from the timings in force, because the environment may have replaced the
  // 3000 set above.
  EXPECT_LT(MillisecondsSince(start), ActiveTimings().probeTimeout);
}

TEST_F(HttpTest, ProbeKeepsTheFirst1023BytesOfTheFirstReceive) {
  struct Case {
    std::string name;
    std::string answer;
    std::string split;
    std::string expected;
  };
  // These are 17 bytes, so the split offset "17" below pauses the server right after the status
  // line.
  const std::string kStatus = "HTTP/1.1 200 OK\r\n";
  // Status line and "X-Pad: " take 24 bytes, so the cut at 1023 falls after 999 of the 1100 'p'
  // and the address header is lost.
  const std::string longAnswer =
      kStatus + "X-Pad: " + std::string(1100, 'p') + "\r\nClient-IP-Address: 1.2.3.4\r\n\r\n";
  // The zero-byte case passes the length 11 to the string constructor, which would otherwise stop
  // at the zero. That length also takes in the literal's own terminating zero.
  const Case kCases[] = {
      {"headers past byte 1023 are not seen", longAnswer, "", longAnswer.substr(0, 1023)},
      {"text ends at a zero byte", kStatus + std::string("X: a\0b\r\n\r\n", 11), "",
       kStatus + "X: a"},
      {"only the first receive counts", kStatus + "Client-IP-Address: 1.2.3.4\r\n\r\n", "17",
       kStatus},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = RawServer(c.answer, c.split);
    EXPECT_EQ(FetchHeaderText(server->BaseUrl() + "/ip/"), c.expected);
  }
}

TEST_F(HttpTest, RawAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    std::string split;  // offsets where the server pauses
    bool hold;          // connection kept open after the answer
    // Bytes saved to the file; 0 with nullopt is a refused answer.
    int32_t result;
    std::optional<std::string> file;  // nullopt: no file created
  };
  const std::string kOk = "HTTP/1.1 200 OK\r\n";
  // Status line and this header make 17 + 2109 = 2126 bytes, which pushes the empty line past the
  // 2048 bytes allowed for the head.
  const std::string longHeader = "X-Pad: " + std::string(2100, 'p') + "\r\n";
  // Split offsets count from the start of the answer and must be worked out again when a header
  // changes. With "Content-Length: 3" the status line's 17 bytes and the header's 19 end at 36, so
  // 37 lies between the empty line's CR and LF. The chunked head ends at 17 + 28 + 2 = 47, and 49
  // parts the CR of the size line "4" from its LF. Cases with hold set must finish without a
  // close: one by silence, one by the chunk of size 0.
  const Case kCases[] = {
      {"head split over three receives", kOk + "Content-Length: 10\r\n\r\n0123456789", "20,44",
       false, 10, "0123456789"},
      {"split between the empty line's CR and LF", kOk + "Content-Length: 3\r\n\r\nabc", "37",
       false, 3, "abc"},
      {"the empty line's LF arrives alone", kOk + "Content-Length: 3\r\n\r\nabc", "37,38", false, 3,
       "abc"},
      {"no empty line within 2048 bytes", kOk + longHeader + "Content-Length: 1\r\n\r\nx", "",
       false, 0, std::nullopt},
      {"peer closes inside the head", kOk + "Content-Length: 3\r\n", "", false, 0, std::nullopt},
      {"reason text holding 200 is refused", "HTTP/1.1 500 has 200 inside\r\n\r\nno", "", false, 0,
       std::nullopt},
      {"HTTP/1.0 200 until close", "HTTP/1.0 200 OK\r\n\r\nbody", "", false, 4, "body"},
      {"until silent", kOk + "\r\nbody", "", true, 4, "body"},
      {"more body than the length", kOk + "Content-Length: 3\r\n\r\nabcdef", "", false, 3, "abc"},
      {"length without a space", kOk + "content-length:12\r\n\r\n0123456789ab", "", false, 12,
       "0123456789ab"},
      {"small chunks in one receive",
       kOk + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n1\r\nd\r\n0\r\nT: x\r\n\r\n", "",
       true, 4, "abcd"},
      {"chunk size line arrives after the head",
       kOk + "Transfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n", "47,49", false, 4, "wxyz"},
      {"chunked governs over a length",
       kOk + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "",
       false, 2, "hi"},
      {"chunked cut short", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", "", false, 2, "ab"},
      {"chunk size that is no number", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab", "",
       false, 0, std::nullopt},
      {"302 saves its own body",
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nmoved", "", false, 5,
       "moved"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A file from the case before would break the cases that expect none.
    fs::remove(target_);
    auto server = RawServer(c.answer, c.split, c.hold);
    // The raw server gives the same bytes for any path, so the path has no influence here.
    EXPECT_EQ(Fetch(*server, "/dl/Quickrate.exe"), c.result);
    // Compares two optionals: nullopt matches only a missing file, so a refusal that left an empty
    // file behind would fail.
    EXPECT_EQ(ReadFileIfAny(target_), c.file);
  }
}

}  // namespace
