// The stream records of the server as a process on loopback: a record for
// each stream once its sender has ended, with why it ended and the
// sender's own figures; kept across a restart; read by the operator only.
// The senders are a stand-in that prints iperf's client report when its
// time is up or when it is asked to end, and one case uses real iperf 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/build_paths_posix.h"
#include "tests/support/files.h"
#include "tests/support/loopback_client_posix.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BuiltProgram;
using testsupport::ExchangeFrom;
using testsupport::RunningProgram;
using testsupport::RunOptions;
using testsupport::ScratchDirectory;
using testsupport::WaitUntil;

// Prints a client report like iperf 2 with "-f B" when its -t is up or on
// SIGTERM; exits 3 at once for 127.0.0.6 (a sender that fails) and runs
// on past its time for 127.0.0.7. Makes the file "ready.PID" once it
// takes SIGTERM.
std::string ReportingIperf(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / "reporting_iperf";
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "case \"$*\" in *'-c 127.0.0.6 '*) exit 3;; esac\n"
         << "report() {\n"
         << "  echo '[  1] 0.0000-1.0000 sec  14700 Bytes  14700 Bytes/sec'\n"
         << "  echo '[  1] Sent 10 datagrams'\n"
         << "}\n"
         << "trap 'report; exit 0' TERM\n"
         << "touch \"" << directory.string() << "/ready.$$\"\n"
         << "seconds=$(echo \"$*\" | sed 's/.* -t \\([0-9]*\\) .*/\\1/')\n"
         << "case \"$*\" in *'-c 127.0.0.7 '*) seconds=300;; esac\n"
         << "sleep \"$seconds\" & wait $!\n"
         << "report\n";
  script.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// GET `target` from `from` (a loopback address), "Connection: close".
Reply Get(const std::string& from, int port, const std::string& target) {
  Reply reply;
  const std::string text = ExchangeFrom(
      from, port, "GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  const size_t split = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || split == std::string::npos) return reply;
  reply.status = std::stoi(text.substr(9, 3));
  reply.head = text.substr(0, split);
  reply.body = text.substr(split + 4);
  return reply;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The value of a JSON field as written ("\"completed\"", "10"), or "".
std::string Field(const std::string& line, const std::string& key) {
  const std::string start = "\"" + key + "\":";
  size_t at = line.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  const size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

class StreamRecordsProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Kill();
    if (mounted_) umount2(records_.c_str(), MNT_DETACH);
  }

  std::string Settings(const std::string& iperf, const std::string& extra = "") {
    return "listen=127.0.0.1:0\n"
           "network=KELM-FTTX 127.0.0.0/8 rate=2000000\n"
           "drain_seconds=1\n"
           "requests_per_minute=100000\n"
           "server_name=ts1\n"
           "records_dir=" +
           records_.string() + "\nrecords_from=127.0.0.1/32\niperf=" + iperf + "\n" + extra;
  }

  bool Start(const std::string& settings) {
    {
      std::ofstream file(config_, std::ios::trunc);
      file << settings;
    }
    RunOptions options;
    options.argv = {BuiltProgram("linecheck-test-server"), "--config", config_.string()};
    options.workingDirectory = scratch_.path.string();
    server_ = std::make_unique<RunningProgram>(options);
    if (!server_->WaitForOutput("\n", 10s)) return false;
    const std::string first = server_->Output().substr(0, server_->Output().find('\n'));
    const std::string listen = "\"listen\":\"127.0.0.1:";
    const size_t at = first.find(listen);
    if (first.find("\"event\":\"listening\"") == std::string::npos || at == std::string::npos) {
      return false;
    }
    port_ = std::stoi(first.substr(at + listen.size()));
    return port_ > 0;
  }

  bool Stop() {
    kill(server_->pid(), SIGTERM);
    const int status = server_->WaitForExit(15s);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  /// Whether the `nth` sender started for `client` (its pid from the
  /// server's test_started line) takes SIGTERM now; waits up to 5 s. A
  /// replacement starts only after the sender it replaces has ended, so
  /// its line may come after that sender's record.
  bool SenderReady(const std::string& client, size_t nth = 1) {
    const std::string started = "\"event\":\"test_started\",\"client\":\"" + client + "\"";
    if (!WaitUntil([&] { return testsupport::CountOf(server_->Output(), started) >= nth; }, 5s)) {
      return false;
    }
    // The last such line's pid.
    const std::string output = server_->Output();
    const size_t at = output.find("\"pid\":", output.rfind(started));
    if (at == std::string::npos) return false;
    const std::string pid = std::to_string(std::stoi(output.substr(at + 6)));
    return testsupport::WaitForFile(scratch_.path / ("ready." + pid), 5s);
  }

  Reply Trigger(const std::string& from, int seconds) {
    return Get(from, port_, "/iperftest.php?v=1.0&t=" + std::to_string(seconds));
  }

  /// The records as served, once there are `count` of them.
  std::vector<std::string> RecordsOnce(size_t count) {
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
          lines = Lines(Get("127.0.0.1", port_, "/streams").body);
          return lines.size() >= count;
        },
        10s);
    return lines;
  }

  ScratchDirectory scratch_{"stream_records_process_"};
  std::filesystem::path config_ = scratch_.path / "server.conf";
  std::filesystem::path records_ = scratch_.path / "records";
  std::unique_ptr<RunningProgram> server_;
  int port_ = 0;
  bool mounted_ = false;
};

TEST_F(StreamRecordsProcess, EachEndIsRecordedAndKeptAcrossARestart) {
  const std::string iperf = ReportingIperf(scratch_.path);
  ASSERT_TRUE(Start(Settings(iperf)));
  EXPECT_EQ(Get("127.0.0.1", port_, "/streams").body, "") << "nothing sent yet";

  // In the order they end: the 1 s stream, the one its own client
  // replaced, the replacement ended by a kill trigger, the failed one.
  ASSERT_EQ(Trigger("127.0.0.2", 1).status, 200);
  ASSERT_EQ(RecordsOnce(1).size(), 1u) << server_->Output();
  ASSERT_EQ(Trigger("127.0.0.3", 60).status, 200);
  ASSERT_TRUE(SenderReady("127.0.0.3")) << server_->Output();
  ASSERT_EQ(Trigger("127.0.0.3", 60).status, 200);
  ASSERT_EQ(RecordsOnce(2).size(), 2u) << server_->Output();
  ASSERT_TRUE(SenderReady("127.0.0.3", 2)) << server_->Output();
  ASSERT_EQ(Get("127.0.0.3", port_, "/iperfkill.php?v=1.0").status, 200);
  ASSERT_EQ(RecordsOnce(3).size(), 3u) << server_->Output();
  ASSERT_EQ(Trigger("127.0.0.6", 60).status, 200);
  const std::vector<std::string> records = RecordsOnce(4);
  ASSERT_EQ(records.size(), 4u) << server_->Output();

  struct Expected {
    const char* client;
    const char* seconds;
    const char* end;
    bool report;
  };
  const Expected expected[] = {
      {"127.0.0.2", "1", "completed", true},
      {"127.0.0.3", "60", "replaced", true},
      {"127.0.0.3", "60", "killed", true},
      {"127.0.0.6", "60", "failed", false},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& line = records[i];
    SCOPED_TRACE(line);
    EXPECT_EQ(Field(line, "id"), std::to_string(i + 1));
    EXPECT_EQ(Field(line, "server"), "\"ts1\"");
    EXPECT_EQ(Field(line, "client"), "\"" + std::string(expected[i].client) + "\"");
    EXPECT_EQ(Field(line, "network"), "\"KELM-FTTX\"");
    EXPECT_EQ(Field(line, "rate_bps"), "2000000");
    EXPECT_EQ(Field(line, "seconds"), expected[i].seconds);
    EXPECT_EQ(Field(line, "end"), "\"" + std::string(expected[i].end) + "\"");
    EXPECT_EQ(Field(line, "datagrams_sent"), expected[i].report ? "10" : "");
    EXPECT_EQ(Field(line, "bytes_sent"), expected[i].report ? "14700" : "");
    EXPECT_EQ(Field(line, "started").size(), 29u);
    EXPECT_LE(Field(line, "started"), Field(line, "ended"));
  }

  const Reply page = Get("127.0.0.1", port_, "/streams?after=1&limit=2");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("\r\nContent-Type: application/x-ndjson"), std::string::npos)
      << page.head;
  EXPECT_EQ(page.body, records[1] + "\n" + records[2] + "\n");
  EXPECT_EQ(Get("127.0.0.1", port_, "/streams?after=4").body, "");
  EXPECT_EQ(Get("127.0.0.1", port_, "/streams?after=x").status, 400);
  // Not a listed address: refused like the metrics.
  EXPECT_EQ(Get("127.0.0.5", port_, "/streams").status, 403);

  // A stream under way when the server stops ends as drained; the records
  // stay, and ids go on after a restart.
  ASSERT_EQ(Trigger("127.0.0.4", 60).status, 200);
  ASSERT_TRUE(SenderReady("127.0.0.4")) << server_->Output();
  ASSERT_TRUE(Stop()) << server_->Output();
  ASSERT_TRUE(Start(Settings(iperf)));
  ASSERT_TRUE(server_->WaitForOutput("\"event\":\"records\"", 5s));
  EXPECT_NE(server_->Output().find("\"last_id\":5"), std::string::npos) << server_->Output();
  std::vector<std::string> after = RecordsOnce(5);
  ASSERT_EQ(after.size(), 5u);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(after[i], records[i]);
  EXPECT_EQ(Field(after[4], "end"), "\"drained\"") << after[4];
  EXPECT_EQ(Field(after[4], "client"), "\"127.0.0.4\"");
  ASSERT_EQ(Trigger("127.0.0.2", 1).status, 200);
  after = RecordsOnce(6);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(Field(after[5], "id"), "6");
}

TEST_F(StreamRecordsProcess, ACrashLosesOnlyTheStreamsThenRunning) {
  const std::string iperf = ReportingIperf(scratch_.path);
  ASSERT_TRUE(Start(Settings(iperf)));
  ASSERT_EQ(Trigger("127.0.0.2", 1).status, 200);
  const std::vector<std::string> before = RecordsOnce(1);
  ASSERT_EQ(before.size(), 1u) << server_->Output();
  ASSERT_EQ(Trigger("127.0.0.3", 60).status, 200);
  ASSERT_TRUE(server_->WaitForOutput("\"event\":\"test_started\",\"client\":\"127.0.0.3\"", 5s));
  kill(server_->pid(), SIGKILL);
  ASSERT_NE(server_->WaitForExit(10s), -1);

  ASSERT_TRUE(Start(Settings(iperf)));
  EXPECT_EQ(Lines(Get("127.0.0.1", port_, "/streams").body), before)
      << "what was written stays; the running stream's record is lost";
  ASSERT_EQ(Trigger("127.0.0.4", 1).status, 200);
  const std::vector<std::string> after = RecordsOnce(2);
  ASSERT_EQ(after.size(), 2u) << server_->Output();
  EXPECT_EQ(Field(after[1], "id"), "2");
  EXPECT_EQ(Field(after[1], "client"), "\"127.0.0.4\"");
}

TEST_F(StreamRecordsProcess, ASenderPastItsTimeEndsAsDeadline) {
  ASSERT_TRUE(Start(Settings(ReportingIperf(scratch_.path), "sender_margin_seconds=1\n")));
  ASSERT_EQ(Trigger("127.0.0.7", 1).status, 200);
  const std::vector<std::string> records = RecordsOnce(1);
  ASSERT_EQ(records.size(), 1u) << server_->Output();
  EXPECT_EQ(Field(records[0], "end"), "\"deadline\"") << records[0];
  EXPECT_EQ(Field(records[0], "datagrams_sent"), "") << "killed before its report";
}

// A full disk: the record is lost and said so, the server goes on, and
// the next record once there is room takes the id the lost one did not.
TEST_F(StreamRecordsProcess, AFullDiskLosesTheRecordAndSaysSo) {
  // A small file system of the test's own, in the test's own mount
  // namespace (the isolated world's).
  if (geteuid() != 0 || !std::getenv("LINECHECK_ISOLATED_WORLD")) {
    GTEST_SKIP() << "needs root in a world of its own, to mount a small file system";
  }
  std::filesystem::create_directory(records_);
  ASSERT_EQ(mount("records", records_.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
      << strerror(errno);
  mounted_ = true;
  ASSERT_TRUE(Start(Settings(ReportingIperf(scratch_.path))));
  {
    std::ofstream filler(records_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  ASSERT_EQ(Trigger("127.0.0.2", 1).status, 200);
  ASSERT_TRUE(server_->WaitForOutput("\"event\":\"record_failed\",\"client\":\"127.0.0.2\"", 10s))
      << server_->Output();
  EXPECT_NE(server_->Output().find("No space left on device"), std::string::npos)
      << server_->Output();
  EXPECT_EQ(Get("127.0.0.1", port_, "/streams").body, "");

  std::filesystem::remove(records_ / "filler");
  ASSERT_EQ(Trigger("127.0.0.3", 1).status, 200);
  const std::vector<std::string> records = RecordsOnce(1);
  ASSERT_EQ(records.size(), 1u) << server_->Output();
  EXPECT_EQ(Field(records[0], "id"), "1");
  EXPECT_EQ(Field(records[0], "client"), "\"127.0.0.3\"");
  EXPECT_EQ(Field(records[0], "end"), "\"completed\"");
}

TEST_F(StreamRecordsProcess, AnUnusableDirectoryStopsTheStart) {
  std::ofstream(records_) << "a file where the directory should be\n";
  {
    std::ofstream file(config_, std::ios::trunc);
    file << Settings(ReportingIperf(scratch_.path));
  }
  RunOptions options;
  options.argv = {BuiltProgram("linecheck-test-server"), "--config", config_.string()};
  RunningProgram server(options);
  const int status = server.WaitForExit(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(server.Output().find("stream records: cannot"), std::string::npos) << server.Output();
}

// Real iperf 2 sends to a real iperf 2 receiver: the record carries what
// the sender counted, and on loopback every byte arrives.
TEST_F(StreamRecordsProcess, RealIperfFiguresAreRecorded) {
  RunOptions receiverRun;
  receiverRun.argv = {"iperf", "-s", "-u", "-B", "127.0.0.2", "-p", "5001", "-f", "B"};
  RunningProgram receiver(receiverRun);
  ASSERT_TRUE(receiver.WaitForOutput("Server listening", 10s)) << receiver.Output();
  ASSERT_TRUE(Start(Settings("iperf")));
  ASSERT_EQ(Trigger("127.0.0.2", 1).status, 200);
  const std::vector<std::string> records = RecordsOnce(1);
  ASSERT_EQ(records.size(), 1u) << server_->Output();
  const std::string& line = records[0];
  EXPECT_EQ(Field(line, "end"), "\"completed\"") << line;
  const std::string datagrams = Field(line, "datagrams_sent");
  const std::string bytes = Field(line, "bytes_sent");
  ASSERT_FALSE(datagrams.empty()) << line;
  ASSERT_FALSE(bytes.empty()) << line;
  // 2 Mbit/s for 1 s in 1470-byte datagrams: about 170 of them.
  EXPECT_GT(std::stoull(datagrams), 100u) << line;
  EXPECT_LT(std::stoull(datagrams), 300u) << line;
  EXPECT_GE(std::stoull(datagrams) * 1470, std::stoull(bytes)) << line;
  EXPECT_LE(std::stoull(datagrams) * 1470, std::stoull(bytes) + 2 * 1470) << line;
  // The receiver's own total: the same bytes.
  ASSERT_TRUE(receiver.WaitForOutput(" " + bytes + " Bytes ", 5s)) << receiver.Output();
  receiver.Kill();
}

}  // namespace
