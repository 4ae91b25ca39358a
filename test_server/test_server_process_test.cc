// The server as a process on loopback, with a stand-in iperf that records
// its arguments and sleeps: what the senders are started with, the slots,
// one client's kill against another's sender, the probe burst, reloading
// the settings and ending on SIGTERM with no child left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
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
using testsupport::ConnectFrom;
using testsupport::CountOf;
using testsupport::ExchangeFrom;
using testsupport::RunningProgram;
using testsupport::RunOptions;
using testsupport::ScratchDirectory;
using testsupport::WaitUntil;

// The server with the settings file `config`, run in `directory`.
RunOptions ServerRun(const std::string& config, const std::string& directory) {
  RunOptions options;
  options.argv = {BuiltProgram("linecheck-test-server"), "--config", config};
  options.workingDirectory = directory;
  return options;
}

// Records "ARGUMENTS" in argv.<pid> and sleeps; `stubborn` also ignores
// SIGTERM, so only SIGKILL ends it.
std::string FakeIperf(const std::filesystem::path& directory, bool stubborn) {
  const std::filesystem::path path = directory / (stubborn ? "stubborn_iperf" : "fake_iperf");
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << (stubborn ? "trap '' TERM\n" : "") << "echo \"$*\" > \"" << directory.string()
         << "/argv.$$\"\n"
         << "exec sleep 300\n";
  script.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// Port-unreachables this network namespace's kernel has sent (its ICMP
// OutDestUnreachs); -1 when unreadable.
long PortUnreachablesSent() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(snmp, names) && !names.starts_with("Icmp:")) {
  }
  if (!std::getline(snmp, values)) return -1;
  std::istringstream nameWords(names);
  std::istringstream valueWords(values);
  std::string name;
  std::string value;
  while (nameWords >> name && valueWords >> value) {
    if (name == "OutDestUnreachs") return std::stol(value);
  }
  return -1;
}

// The customer's UDP port 5001 on `address`, reads waiting at most 5 s;
// -1 when it cannot be bound.
int CustomerPort(const char* address) {
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in port{};
  port.sin_family = AF_INET;
  port.sin_port = htons(5001);
  inet_pton(AF_INET, address, &port.sin_addr);
  if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&port), sizeof(port)) != 0) {
    if (udp >= 0) close(udp);
    return -1;
  }
  timeval limit{5, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return udp;
}

struct Reply {
  int status = 0;
  std::string text;
};

// Sends `bytes` and reads the answer until the server closes.
Reply Exchange(const std::string& from, int port, const std::string& bytes) {
  Reply reply;
  reply.text = ExchangeFrom(from, port, bytes);
  if (reply.text.starts_with("HTTP/1.1 ")) reply.status = std::stoi(reply.text.substr(9, 3));
  return reply;
}

// One request with "Connection: close"; the whole answer.
Reply Request(const std::string& from, int port, const std::string& method,
              const std::string& target) {
  return Exchange(from, port,
                  method + " " + target +
                      " HTTP/1.1\r\nAccept: */*\r\nHost: test\r\nConnection: close\r\n\r\n");
}

// The status of each answer in `text`, in order.
std::vector<int> Statuses(const std::string& text) {
  std::vector<int> statuses;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::stoi(text.substr(at + 9, 3)));
  }
  return statuses;
}

// The refusals of `reason` for `client` counted in the event lines of
// `output`, over every interval.
uint64_t RefusalsCounted(const std::string& output, const std::string& reason,
                         const std::string& client) {
  const std::string line = "\"event\":\"refused\",\"reason\":\"" + reason + "\",\"client\":\"" +
                           client + "\",\"count\":";
  uint64_t count = 0;
  for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
    count += std::stoull(output.substr(at + line.size()));
  }
  return count;
}

// Whether the server closed `fd` without a byte within `limit`.
bool ClosedAtOnce(int fd, std::chrono::milliseconds limit) {
  timeval wait{0, static_cast<suseconds_t>(limit.count() * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

bool Running(pid_t pid) {
  // Running, not a zombie: a zombie of the server would mean it did not reap.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool Gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

class TestServerProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Kill();
    // Senders have process groups of their own: end any the server left.
    for (const auto& [pid, arguments] : Senders()) kill(pid, SIGKILL);
  }

  std::string Settings(const std::string& iperf, const std::string& extra) {
    // A short drain: the grace time is for a balancer's health checks.
    return "listen=127.0.0.1:0\n"
           "network=KELM-FTTX 127.0.0.0/8 rate=10M\n"
           "drain_seconds=1\n"
           "iperf=" +
           iperf + "\n" + extra;
  }

  void WriteSettings(const std::string& text) {
    std::ofstream file(configPath_, std::ios::trunc);
    file << text;
  }

  bool Start(const std::string& settings) {
    WriteSettings(settings);
    server_ = std::make_unique<RunningProgram>(ServerRun(configPath_, scratch_.path.string()));
    if (!server_->WaitForOutput("\n", 10s)) return false;
    // The first line is the listening event.
    const std::string first = server_->Output().substr(0, server_->Output().find('\n'));
    const std::string listen = "\"listen\":\"127.0.0.1:";
    if (first.find("\"event\":\"listening\"") == std::string::npos) return false;
    const size_t at = first.find(listen);
    if (at == std::string::npos) return false;
    port_ = std::stoi(first.substr(at + listen.size()));
    return port_ > 0;
  }

  /// The senders started so far: pid and arguments.
  std::map<pid_t, std::string> Senders() const {
    std::map<pid_t, std::string> senders;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("argv.")) continue;
      std::ifstream file(entry.path());
      std::string arguments;
      std::getline(file, arguments);
      if (!arguments.empty()) senders[std::stoi(name.substr(5))] = arguments;
    }
    return senders;
  }

  bool WaitForSenders(size_t count) {
    return WaitUntil([&] { return Senders().size() >= count; }, 10s);
  }

  pid_t SenderOf(const std::string& client) const {
    for (const auto& [pid, arguments] : Senders()) {
      if (arguments.find("-c " + client + " ") != std::string::npos) return pid;
    }
    return 0;
  }

  Reply Get(const std::string& from, const std::string& target) {
    return Request(from, port_, "GET", target);
  }

  ScratchDirectory scratch_{"test_server_process_"};
  std::string configPath_ = (scratch_.path / "server.conf").string();
  std::unique_ptr<RunningProgram> server_;
  int port_ = 0;
};

TEST_F(TestServerProcess, LongTestIsCutToTheLongestAllowed) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "max_test_seconds=7\n")));
  EXPECT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=4294966").status, 200);
  ASSERT_TRUE(WaitForSenders(1));
  // 10M is 10 Mbit/s, handed to iperf in plain bit/s (its M is 2^20).
  EXPECT_EQ(Senders().begin()->second, "-c 127.0.0.2 -u -p 5001 -t 7 -b 10000000 -i 1 -f B");
}

TEST_F(TestServerProcess, AddressProbeAnswersClientThenNetworkFirst) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "")));
  const Reply reply = Request("127.0.0.5", port_, "HEAD", "/ip/");
  EXPECT_TRUE(reply.text.starts_with(
      "HTTP/1.1 200 OK\r\nClient-IP-Address: 127.0.0.5\r\nNetwork: KELM-FTTX\r\n"))
      << reply.text;
}

TEST_F(TestServerProcess, RefusesWith503WhenEverySlotIsTaken) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "max_streams=2\n")));
  EXPECT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=60").status, 200);
  EXPECT_EQ(Get("127.0.0.3", "/iperftest.php?v=1.0&t=60").status, 200);
  ASSERT_TRUE(WaitForSenders(2));
  const Reply busy = Get("127.0.0.4", "/iperftest.php?v=1.0&t=60");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.text.find("\r\nRetry-After: "), std::string::npos) << busy.text;
  // A client with a sender of its own replaces it: the slots do not grow.
  EXPECT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=30").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return Senders().size() == 3; }, 10s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        int running = 0;
        for (const auto& [pid, arguments] : Senders()) running += Running(pid);
        return running == 2;
      },
      10s));
  EXPECT_EQ(SenderOf("127.0.0.4"), 0);
  const std::string metrics = Get("127.0.0.1", "/metrics").text;
  EXPECT_NE(metrics.find("\nlinecheck_tests_refused_total{reason=\"capacity\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\nlinecheck_streams_active 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nlinecheck_tests_started_total 3\n"), std::string::npos) << metrics;
}

TEST_F(TestServerProcess, KillEndsOnlyTheCallersSenderThenProbes) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "")));
  ASSERT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=60").status, 200);
  ASSERT_EQ(Get("127.0.0.3", "/iperftest.php?v=1.0&t=60").status, 200);
  ASSERT_TRUE(WaitForSenders(2));
  const pid_t mine = SenderOf("127.0.0.2");
  const pid_t theirs = SenderOf("127.0.0.3");
  ASSERT_NE(mine, 0);
  ASSERT_NE(theirs, 0);

  const long unreachables = PortUnreachablesSent();
  ASSERT_GE(unreachables, 0);
  EXPECT_EQ(Get("127.0.0.2", "/iperfkill.php?v=1.0").status, 200);
  // The probes start once the sender is reaped.
  EXPECT_TRUE(WaitUntil([&] { return Gone(mine); }, 5s)) << "ended and reaped";
  // The caller's port, opened after the first probe was refused, as the
  // controller's handshake opens it after its system queries. (Opened
  // before the first probe, the port leaves the server no refusal to tell
  // a delivered probe from a filtered one.)
  EXPECT_TRUE(WaitUntil([&] { return PortUnreachablesSent() > unreachables; }, 5s));
  const int udp = CustomerPort("127.0.0.2");
  ASSERT_GE(udp, 0) << strerror(errno);
  char datagram[64] = {};
  const ssize_t got = recv(udp, datagram, sizeof(datagram), 0);
  EXPECT_EQ(std::string(datagram, got > 0 ? got : 0), "KELMP");
  close(udp);
  // The port took a probe and closed: the next probe is refused and ends
  // the burst.
  EXPECT_TRUE(server_->WaitForOutput("\"event\":\"probe_ended\",\"client\":\"127.0.0.2\"", 5s));
  EXPECT_NE(server_->Output().find("\"end\":\"closed\",\"icmp\":\"answered\""), std::string::npos)
      << server_->Output();
  EXPECT_TRUE(Running(theirs));
}

TEST_F(TestServerProcess, ProbesStopOnceThePortStaysOpenAndRestartOnASecondKill) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "")));
  // A port that opens after the first probe was refused and stays open:
  // quick probes follow the one it took, then the burst ends.
  EXPECT_EQ(Get("127.0.0.2", "/iperfkill.php?v=1.0").status, 200);
  const int udp = CustomerPort("127.0.0.2");
  ASSERT_GE(udp, 0) << strerror(errno);
  EXPECT_TRUE(server_->WaitForOutput(
      "\"event\":\"probe_ended\",\"client\":\"127.0.0.2\",\"sent\":7,\"delivered\":6,"
      "\"refused\":1,\"end\":\"open\",\"icmp\":\"answered\"",
      5s))
      << server_->Output();
  int datagrams = 0;
  char datagram[64];
  while (recv(udp, datagram, sizeof(datagram), MSG_DONTWAIT) > 0) ++datagrams;
  EXPECT_EQ(datagrams, 6);
  close(udp);

  // A closed port is probed until a second kill starts the burst anew.
  EXPECT_EQ(Get("127.0.0.3", "/iperfkill.php?v=1.0").status, 200);
  EXPECT_EQ(Get("127.0.0.3", "/iperfkill.php?v=1.0").status, 200);
  EXPECT_TRUE(server_->WaitForOutput("\"client\":\"127.0.0.3\"", 5s));
  EXPECT_TRUE(WaitUntil(
      [&] { return server_->Output().find("\"end\":\"replaced\"") != std::string::npos; }, 5s))
      << server_->Output();
}

// A port that never opens is probed for probe_seconds at the paced rate,
// then left alone; the metrics count the ending with the client's ICMP.
TEST_F(TestServerProcess, ABurstEndsWithItsWindow) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "probe_seconds=2\n")));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("127.0.0.2", "/iperfkill.php?v=1.0").status, 200);
  EXPECT_TRUE(server_->WaitForOutput(
      "\"event\":\"probe_ended\",\"client\":\"127.0.0.2\",\"sent\":2,\"delivered\":0,"
      "\"refused\":2,\"end\":\"time_limit\",\"icmp\":\"answered\"",
      6s))
      << server_->Output();
  const auto lasted = std::chrono::steady_clock::now() - started;
  EXPECT_GE(lasted, 2s);
  EXPECT_LT(lasted, 4s);
  const std::string metrics = Get("127.0.0.1", "/metrics").text;
  EXPECT_NE(
      metrics.find("\nlinecheck_probe_bursts_total{end=\"time_limit\",icmp=\"answered\"} 1\n"),
      std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\nlinecheck_probe_bursts_total{end=\"time_limit\",icmp=\"silent\"} 0\n"),
            std::string::npos)
      << metrics;
}

TEST_F(TestServerProcess, OutsideClientIsRefused) {
  ASSERT_TRUE(Start("listen=127.0.0.1:0\nnetwork=KELM-FTTX 127.0.0.2/32\niperf=" +
                    FakeIperf(scratch_.path, false) + "\n"));
  EXPECT_EQ(Get("127.0.0.3", "/iperftest.php?v=1.0&t=60").status, 403);
  EXPECT_EQ(Get("127.0.0.3", "/iperfkill.php?v=1.0").status, 403);
  const Reply probe = Request("127.0.0.3", port_, "HEAD", "/ip/");
  EXPECT_NE(probe.text.find("\r\nNetwork: OUTSIDE\r\n"), std::string::npos) << probe.text;
  EXPECT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=60").status, 200);
  ASSERT_TRUE(WaitForSenders(1));
  EXPECT_EQ(Senders().size(), 1u);
  EXPECT_EQ(server_->Output().find("probe_ended"), std::string::npos);
}

TEST_F(TestServerProcess, SigtermDrainsAndLeavesNoChild) {
  // Senders that ignore SIGTERM: the server has to kill them.
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, true), "")));
  for (const char* client : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    ASSERT_EQ(Get(client, "/iperftest.php?v=1.0&t=60").status, 200);
  }
  ASSERT_TRUE(WaitForSenders(3));

  // A kept connection sees the health turn while the senders end.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  auto health = [fd] {
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: test\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buffer[1024];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    return std::string(buffer, got > 0 ? got : 0);
  };
  EXPECT_TRUE(health().starts_with("HTTP/1.1 200 "));

  const auto signalled = std::chrono::steady_clock::now();
  kill(server_->pid(), SIGTERM);
  ASSERT_TRUE(server_->WaitForOutput("\"event\":\"draining\"", 5s));
  EXPECT_TRUE(health().starts_with("HTTP/1.1 503 "));
  const int status = server_->WaitForExit(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, 1900ms) << "SIGKILL only after the grace time";
  for (const auto& [pid, arguments] : Senders()) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_EQ(Request("127.0.0.2", port_, "GET", "/healthz").status, 0) << "nothing listens";
}

TEST_F(TestServerProcess, SighupWithBadFileKeepsTheOldSettings) {
  const std::string iperf = FakeIperf(scratch_.path, false);
  ASSERT_TRUE(Start(Settings(iperf, "max_test_seconds=7\n")));
  WriteSettings(Settings(iperf, "max_test_seconds=9\nmax_streams=lots\n"));
  kill(server_->pid(), SIGHUP);
  ASSERT_TRUE(server_->WaitForOutput("\"result\":\"kept\"", 5s));
  EXPECT_NE(server_->Output().find("line 6: 'max_streams'"), std::string::npos)
      << server_->Output();
  ASSERT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=600").status, 200);
  ASSERT_TRUE(WaitForSenders(1));
  EXPECT_NE(Senders().begin()->second.find(" -t 7 "), std::string::npos);

  WriteSettings(Settings(iperf, "max_test_seconds=9\n"));
  kill(server_->pid(), SIGHUP);
  ASSERT_TRUE(server_->WaitForOutput("\"result\":\"loaded\"", 5s));
  ASSERT_EQ(Get("127.0.0.3", "/iperftest.php?v=1.0&t=600").status, 200);
  ASSERT_TRUE(WaitForSenders(2));
  const pid_t second = SenderOf("127.0.0.3");
  ASSERT_NE(second, 0);
  EXPECT_NE(Senders()[second].find(" -t 9 "), std::string::npos);
}

TEST_F(TestServerProcess, SenderThatCannotStartIsNoSuccess) {
  // There at start, gone by the first test.
  const std::filesystem::path iperf = scratch_.path / "vanishing-iperf";
  std::filesystem::copy_file(FakeIperf(scratch_.path, false), iperf);
  ASSERT_TRUE(Start(Settings(iperf.string(), "")));
  std::filesystem::remove(iperf);
  EXPECT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=60").status, 500);
  const std::string metrics = Get("127.0.0.1", "/metrics").text;
  EXPECT_NE(metrics.find("\nlinecheck_sender_failures_total 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nlinecheck_streams_active 0\n"), std::string::npos) << metrics;
}

TEST_F(TestServerProcess, SenderPastItsTimeAndMarginIsKilled) {
  // It ignores SIGTERM and would sleep 300 s.
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, true), "sender_margin_seconds=1\n")));
  const auto triggered = std::chrono::steady_clock::now();
  ASSERT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=1").status, 200);
  ASSERT_TRUE(WaitForSenders(1));
  const pid_t sender = Senders().begin()->first;
  ASSERT_TRUE(server_->WaitForOutput("\"overran\":true", 10s)) << server_->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - triggered, 1900ms) << "not before 1 s + 1 s";
  EXPECT_TRUE(WaitUntil([&] { return Gone(sender); }, 5s));
  const std::string metrics = Get("127.0.0.1", "/metrics").text;
  EXPECT_NE(metrics.find("\nlinecheck_streams_active 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nlinecheck_senders_killed_overdue_total 1\n"), std::string::npos)
      << metrics;
  // Its slot is free again.
  EXPECT_EQ(Get("127.0.0.3", "/iperftest.php?v=1.0&t=1").status, 200);
}

TEST_F(TestServerProcess, SendersDieWithAKilledServer) {
  // Stubborn senders: only the kernel's SIGKILL on the server's death ends them.
  const std::string iperf = FakeIperf(scratch_.path, true);
  ASSERT_TRUE(Start(Settings(iperf, "max_streams=2\n")));
  ASSERT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=60").status, 200);
  ASSERT_EQ(Get("127.0.0.3", "/iperftest.php?v=1.0&t=60").status, 200);
  ASSERT_TRUE(WaitForSenders(2));
  const auto before = Senders();
  kill(server_->pid(), SIGKILL);
  server_->WaitForExit(5s);
  for (const auto& entry : before) {
    const pid_t sender = entry.first;
    EXPECT_TRUE(WaitUntil([sender] { return Gone(sender) || !Running(sender); }, 5s)) << sender;
  }
  // A new server starts with every slot free, and there is nothing else
  // sending that it would not count.
  ASSERT_TRUE(Start(Settings(iperf, "max_streams=2\n")));
  EXPECT_EQ(Get("127.0.0.4", "/iperftest.php?v=1.0&t=60").status, 200);
  EXPECT_EQ(Get("127.0.0.5", "/iperftest.php?v=1.0&t=60").status, 200);
  EXPECT_EQ(Get("127.0.0.6", "/iperftest.php?v=1.0&t=60").status, 503);
  ASSERT_TRUE(WaitForSenders(4));
  int running = 0;
  for (const auto& [pid, arguments] : Senders()) running += !Gone(pid) && Running(pid);
  EXPECT_EQ(running, 2);
}

TEST_F(TestServerProcess, ConnectionLimitsCloseAtOnce) {
  ASSERT_TRUE(Start(
      Settings(FakeIperf(scratch_.path, false), "connections_per_address=2\nmax_connections=3\n")));
  std::vector<int> idle = {ConnectFrom("127.0.0.2", port_), ConnectFrom("127.0.0.2", port_)};
  const int third = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(ClosedAtOnce(third, 2000ms)) << "a third from one address";
  close(third);
  // Another address still gets the last connection of all.
  const Reply other = Request("127.0.0.3", port_, "HEAD", "/ip/");
  EXPECT_EQ(other.status, 200);
  idle.push_back(ConnectFrom("127.0.0.3", port_));
  // All taken: the address holding the most gives its oldest idle one up
  // for a newcomer.
  const Reply newcomer = Request("127.0.0.4", port_, "HEAD", "/ip/");
  EXPECT_EQ(newcomer.status, 200);
  EXPECT_TRUE(ClosedAtOnce(idle[0], 2000ms)) << "the biggest holder's oldest idle one";
  for (int fd : idle) close(fd);
  EXPECT_TRUE(
      WaitUntil([&] { return Request("127.0.0.5", port_, "HEAD", "/ip/").status == 200; }, 5s));
  const std::string metrics = Get("127.0.0.1", "/metrics").text;
  EXPECT_NE(metrics.find("\nlinecheck_connections_evicted_total "), std::string::npos) << metrics;
}

TEST_F(TestServerProcess, ClientFromPROXYHeaderOfListedBalancerOnly) {
  ASSERT_TRUE(
      Start(Settings(FakeIperf(scratch_.path, false), "proxy_protocol_from=127.0.0.9/32\n")));
  const std::string probe = "HEAD /ip/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  const Reply balanced =
      Exchange("127.0.0.9", port_, "PROXY TCP4 127.0.0.77 127.0.0.1 40000 80\r\n" + probe);
  EXPECT_TRUE(balanced.text.starts_with("HTTP/1.1 200 OK\r\nClient-IP-Address: 127.0.0.77\r\n"))
      << balanced.text;
  // A forwarded header never names the client.
  const Reply forwarded =
      Exchange("127.0.0.9", port_,
               "PROXY TCP4 127.0.0.78 127.0.0.1 40000 80\r\nHEAD /ip/ HTTP/1.1\r\nX-Forwarded-For: "
               "127.0.0.99\r\nConnection: close\r\n\r\n");
  EXPECT_NE(forwarded.text.find("Client-IP-Address: 127.0.0.78\r\n"), std::string::npos)
      << forwarded.text;
  // The balancer's connection without a header, and a header from anyone
  // else: bad requests.
  EXPECT_EQ(Exchange("127.0.0.9", port_, probe).status, 400);
  EXPECT_EQ(
      Exchange("127.0.0.2", port_, "PROXY TCP4 127.0.0.77 127.0.0.1 40000 80\r\n" + probe).status,
      400);
  EXPECT_NE(Request("127.0.0.2", port_, "HEAD", "/ip/").text.find("Client-IP-Address: 127.0.0.2"),
            std::string::npos);
}

TEST_F(TestServerProcess, FollowUpFileWithItsLength) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 251);
  const std::filesystem::path file = scratch_.path / "Quickrate.exe";
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_TRUE(
      Start(Settings(FakeIperf(scratch_.path, false), "follow_up=" + file.string() + "\n")));
  const Reply got = Get("127.0.0.2", "/dl/Quickrate.exe");
  EXPECT_EQ(got.status, 200);
  const size_t body = got.text.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.text.substr(0, body).find("\r\nContent-Length: 300000"), std::string::npos);
  EXPECT_TRUE(got.text.substr(body + 4) == bytes) << "the file, whole and unchanged";
  const Reply head = Request("127.0.0.2", port_, "HEAD", "/dl/Quickrate.exe");
  EXPECT_NE(head.text.find("\r\nContent-Length: 300000\r\n"), std::string::npos) << head.text;
  EXPECT_TRUE(head.text.ends_with("\r\n\r\n")) << "no body";
  std::filesystem::remove(file);
  EXPECT_EQ(Get("127.0.0.2", "/dl/Quickrate.exe").status, 404);
}

TEST_F(TestServerProcess, NoFollowUpFileSetIs404) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "")));
  EXPECT_EQ(Get("127.0.0.2", "/dl/Quickrate.exe").status, 404);
  const Reply health = Get("127.0.0.2", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.text.ends_with("\r\n\r\nok\n")) << health.text;
}

TEST_F(TestServerProcess, BadSettingsStopTheStartWithExitCode2) {
  WriteSettings("listen=127.0.0.1:0\ncolour=blue\n");
  RunningProgram server(ServerRun(configPath_, scratch_.path.string()));
  const int status = server.WaitForExit(10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(server.Output().find("line 2: 'colour': unknown key"), std::string::npos)
      << server.Output();
  EXPECT_EQ(server.Output().find("\"event\":\"listening\""), std::string::npos);
}

TEST_F(TestServerProcess, SettingsThatWouldHurtStopTheStart) {
  const std::string iperf = FakeIperf(scratch_.path, false);
  const std::filesystem::path plain = scratch_.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string what;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"an empty file", "", "'network': no network line"},
      {"a missing iperf", "listen=127.0.0.1:0\nnetwork=A 127.0.0.0/8\niperf=/nonexistent/iperf\n",
       "line 3: 'iperf': /nonexistent/iperf: No such file"},
      {"an iperf that cannot run",
       "listen=127.0.0.1:0\nnetwork=A 127.0.0.0/8\niperf=" + plain.string() + "\n",
       "line 3: 'iperf': " + plain.string() + ": not executable"},
      {"anyone may name the target",
       "network=A 127.0.0.0/8\niperf=" + iperf + "\nproxy_protocol_from=0.0.0.0/0\n",
       "line 3: 'proxy_protocol_from': 0.0.0.0/0 is wider than a /8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSettings(c.text);
    for (const char* option : {"--check-config", "--config"}) {
      RunOptions options = ServerRun(configPath_, scratch_.path.string());
      options.argv[1] = option;
      RunningProgram server(options);
      const int status = server.WaitForExit(10s);
      ASSERT_TRUE(WIFEXITED(status)) << option;
      EXPECT_EQ(WEXITSTATUS(status), 2) << option;
      EXPECT_NE(server.Output().find(c.message), std::string::npos) << server.Output();
    }
  }
  // A directory as the settings path.
  RunningProgram server(ServerRun(scratch_.path.string(), scratch_.path.string()));
  const int status = server.WaitForExit(10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(server.Output().find("is a directory"), std::string::npos) << server.Output();
}

TEST_F(TestServerProcess, ReloadRefusesHurtfulFilesAndIsQuietWhenNothingChanged) {
  const std::string iperf = FakeIperf(scratch_.path, false);
  const std::string good = Settings(iperf, "max_test_seconds=7\n");
  ASSERT_TRUE(Start(good));
  size_t before = 0;
  // Writes `text`, sends SIGHUP and waits for the config line.
  auto reload = [&](const std::string& text) {
    before = server_->Output().size();
    WriteSettings(text);
    kill(server_->pid(), SIGHUP);
    EXPECT_TRUE(WaitUntil(
        [&] { return server_->Output().find("\"event\":\"config\"", before) != std::string::npos; },
        5s));
    return server_->Output().substr(before);
  };
  // Cut short by an editor: kept, and every customer stays inside.
  std::string said = reload("");
  EXPECT_NE(said.find("\"result\":\"kept\""), std::string::npos) << said;
  EXPECT_NE(said.find("no network line"), std::string::npos) << said;
  EXPECT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=600").status, 200);
  // The same settings again: nothing to say. The change after it is the
  // only config line.
  const size_t quiet = server_->Output().size();
  WriteSettings(good);
  kill(server_->pid(), SIGHUP);
  EXPECT_EQ(Get("127.0.0.9", "/healthz").status, 200);
  said = reload(Settings(iperf, "max_test_seconds=7\n").replace(0, 18, "listen=127.0.0.1:1"));
  EXPECT_NE(said.find("takes a restart"), std::string::npos) << said;
  const std::string since = server_->Output().substr(quiet);
  EXPECT_EQ(since.find("\"event\":\"config\""), since.rfind("\"event\":\"config\"")) << since;
  // The listen address back as it is: loaded, and no restart needed.
  said = reload(Settings(iperf, "max_test_seconds=8\n"));
  EXPECT_NE(said.find("\"result\":\"loaded\""), std::string::npos) << said;
  EXPECT_EQ(said.find("takes a restart"), std::string::npos) << said;
}

TEST_F(TestServerProcess, DrainAnswersHealthChecksThenFinishesDownloads) {
  std::string bytes(8 << 20, 'x');
  const std::filesystem::path file = scratch_.path / "Quickrate.exe";
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_TRUE(Start("listen=127.0.0.1:0\nnetwork=KELM-FTTX 127.0.0.0/8\ndrain_seconds=2\niperf=" +
                    FakeIperf(scratch_.path, false) + "\nfollow_up=" + file.string() + "\n"));
  // A download under way, read slowly, and a kept connection.
  const int download = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(download, 0);
  const std::string get = "GET /dl/Quickrate.exe HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_EQ(send(download, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
  char buffer[65536];
  size_t received = static_cast<size_t>(std::max<ssize_t>(0, recv(download, buffer, 4096, 0)));
  ASSERT_GT(received, 0u);

  const auto signalled = std::chrono::steady_clock::now();
  kill(server_->pid(), SIGTERM);
  ASSERT_TRUE(server_->WaitForOutput("\"event\":\"draining\"", 5s));
  // New connections are still taken during the grace time: health 503.
  const Reply health = Get("127.0.0.3", "/healthz");
  EXPECT_EQ(health.status, 503) << health.text;
  EXPECT_EQ(Get("127.0.0.4", "/iperftest.php?v=1.0&t=5").status, 503);
  // The download goes on to its last byte.
  ssize_t got;
  while ((got = recv(download, buffer, sizeof(buffer), 0)) > 0) received += got;
  close(download);
  EXPECT_GT(received, bytes.size()) << "the head and the whole file";
  const int status = server_->WaitForExit(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1900ms) << "the grace time";
  EXPECT_EQ(Get("127.0.0.3", "/healthz").status, 0) << "nothing listens";
}

TEST_F(TestServerProcess, SigintDrainsLikeSigterm) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "")));
  ASSERT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=60").status, 200);
  ASSERT_TRUE(WaitForSenders(1));
  const pid_t sender = Senders().begin()->first;
  kill(server_->pid(), SIGINT);
  ASSERT_TRUE(server_->WaitForOutput("\"event\":\"draining\",\"cause\":\"SIGINT\"", 5s));
  EXPECT_EQ(Get("127.0.0.3", "/healthz").status, 503);
  const int status = server_->WaitForExit(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Gone(sender));
}

TEST_F(TestServerProcess, RefusalsCloseAndAreLoggedAsCounts) {
  ASSERT_TRUE(Start(
      Settings(FakeIperf(scratch_.path, false), "requests_per_minute=5\nrefusal_log_seconds=1\n")));
  // Pipelined requests on one connection: five answers, then a 429 that
  // ends the connection.
  std::string pipelined;
  for (int i = 0; i < 50; ++i) pipelined += "HEAD /ip/ HTTP/1.1\r\nHost: test\r\n\r\n";
  const Reply reply = Exchange("127.0.0.2", port_, pipelined);
  EXPECT_EQ(CountOf(reply.text, "HTTP/1.1 "), 6u) << reply.text;
  EXPECT_NE(reply.text.find("HTTP/1.1 429 "), std::string::npos);
  // Malformed requests spend the budget too.
  for (int i = 0; i < 5; ++i) Exchange("127.0.0.3", port_, "BAD\r\n\r\n");
  EXPECT_EQ(Request("127.0.0.3", port_, "HEAD", "/ip/").status, 429);
  // Told once: its next connections are reset at once, without a word,
  // and each is counted with the one refusal that was answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Request("127.0.0.3", port_, "HEAD", "/ip/").status, 0);
  // The reset can come before the client's connect has returned.
  const int fd = ConnectFrom("127.0.0.3", port_);
  int error = errno;
  if (fd >= 0) {
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), -1);
    error = errno;
    close(fd);
  }
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_TRUE(WaitUntil(
      [&] { return RefusalsCounted(server_->Output(), "rate_limited", "127.0.0.3") == 5; }, 5s))
      << server_->Output();
  ASSERT_TRUE(server_->WaitForOutput("\"reason\":\"bad_request\",\"client\":\"127.0.0.3\"", 5s))
      << server_->Output();
  const std::string output = server_->Output();
  EXPECT_NE(output.find("\"event\":\"refused\",\"reason\":\"bad_request\",\"client\":\"127.0.0.3\","
                        "\"count\":5,"),
            std::string::npos)
      << output;
  EXPECT_NE(
      output.find("\"event\":\"refused\",\"reason\":\"rate_limited\",\"client\":\"127.0.0.2\","
                  "\"count\":1,"),
      std::string::npos)
      << output;
}

TEST_F(TestServerProcess, PipelinedRequestsAreAnsweredInOrderInOneBatch) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "")));
  const int fd = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(fd, 0);
  // More than one read's first bytes, sent in one go.
  const std::string requests =
      "HEAD /ip/ HTTP/1.1\r\nHost: test\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: test\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: test\r\n\r\n"
      "POST /ip/ HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n"
      "GET /ip/ HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  // Written at once: the first read holds every answer, in order.
  char buffer[8192];
  const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
  const std::string first(buffer, got > 0 ? got : 0);
  EXPECT_EQ(Statuses(first), (std::vector<int>{200, 200, 404, 405, 200})) << first;
  EXPECT_NE(first.find("\r\n\r\nok\n"), std::string::npos) << first;
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\nClient-IP-Address: 127.0.0.2\r\n")) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  // The connection is kept for the next one.
  const std::string last = "HEAD /ip/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, last.data(), last.size(), MSG_NOSIGNAL), static_cast<ssize_t>(last.size()));
  std::string rest;
  ssize_t more;
  while ((more = recv(fd, buffer, sizeof(buffer), 0)) > 0) rest.append(buffer, more);
  close(fd);
  EXPECT_EQ(Statuses(rest), std::vector<int>{200}) << rest;
  EXPECT_NE(rest.find("Connection: close"), std::string::npos) << rest;
}

TEST_F(TestServerProcess, KeptConnectionsHaveARequestCap) {
  ASSERT_TRUE(Start(Settings(FakeIperf(scratch_.path, false), "keepalive_requests=3\n")));
  std::string pipelined;
  for (int i = 0; i < 10; ++i) pipelined += "HEAD /ip/ HTTP/1.1\r\nHost: test\r\n\r\n";
  const Reply reply = Exchange("127.0.0.2", port_, pipelined);
  EXPECT_EQ(CountOf(reply.text, "HTTP/1.1 200"), 3u) << reply.text;
  EXPECT_NE(reply.text.find("Connection: close"), std::string::npos) << reply.text;
}

TEST_F(TestServerProcess, SlowReaderOfADownloadIsCut) {
  std::string bytes(24 << 20, 'x');
  const std::filesystem::path file = scratch_.path / "Quickrate.exe";
  std::ofstream(file, std::ios::binary) << bytes;
  // 24 MiB at 4 MiB/s at least: 6 s, plus the write time of 2 s.
  ASSERT_TRUE(Start(
      Settings(FakeIperf(scratch_.path, false), "follow_up=" + file.string() +
                                                    "\ndownload_min_bytes_per_second=4194304\n"
                                                    "write_timeout_seconds=2\n")));
  const int fd = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /dl/Quickrate.exe HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
  // About 1.3 MB/s: every piece moves within its time, the whole is too
  // slow.
  const auto began = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 20);
  size_t received = 0;
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - began < 15s) {
    const ssize_t got = recv(fd, buffer.data(), 131072, 0);
    if (got <= 0) break;
    received += got;
    cut = server_->WaitForOutput("\"event\":\"download_cut\"", 100ms);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(cut) << server_->Output();
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 11s);
  // What the kernel still held comes, then the end: not the whole file.
  ssize_t got;
  while ((got = recv(fd, buffer.data(), buffer.size(), 0)) > 0) received += got;
  close(fd);
  EXPECT_EQ(got, 0) << "closed by the server";
  EXPECT_LT(received, bytes.size());
}

}  // namespace
