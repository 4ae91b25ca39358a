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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/build_paths_posix.h"
#include "tests/support/program_runner_posix.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BuiltProgram;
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

// A connection from `from` (a loopback address of the test's choice) to
// the server; -1 when it failed.
int Connect(const std::string& from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` and reads the answer until the server closes.
Reply Exchange(const std::string& from, int port, const std::string& bytes) {
  Reply reply;
  const int fd = Connect(from, port);
  if (fd < 0) return reply;
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.text.append(buffer, got);
  }
  close(fd);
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
    return "listen=127.0.0.1:0\n"
           "network=KELM-FTTX 127.0.0.0/8 rate=10M\n"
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
    const std::string first = server_->Output().substr(0, server_->Output().find('\n'));
    const std::string prefix = "listening on 127.0.0.1:";
    if (!first.starts_with(prefix)) return false;
    port_ = std::stoi(first.substr(prefix.size()));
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
  EXPECT_EQ(Senders().begin()->second, "-c 127.0.0.2 -u -p 5001 -t 7 -b 10000000 -i 1");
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

  EXPECT_EQ(Get("127.0.0.2", "/iperfkill.php?v=1.0").status, 200);
  // The probes start once the sender is reaped.
  EXPECT_TRUE(WaitUntil([&] { return Gone(mine); }, 5s)) << "ended and reaped";
  // The caller's port, opened after the first probe as the controller's
  // handshake opens it after its system queries.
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
  EXPECT_NE(server_->Output().find("line 5: 'max_streams'"), std::string::npos)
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
  ASSERT_TRUE(Start(Settings((scratch_.path / "no-such-iperf").string(), "")));
  EXPECT_EQ(Get("127.0.0.2", "/iperftest.php?v=1.0&t=60").status, 500);
  const std::string metrics = Get("127.0.0.1", "/metrics").text;
  EXPECT_NE(metrics.find("\nlinecheck_sender_failures_total 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nlinecheck_streams_active 0\n"), std::string::npos) << metrics;
}

TEST_F(TestServerProcess, ConnectionLimitsCloseAtOnce) {
  ASSERT_TRUE(Start(
      Settings(FakeIperf(scratch_.path, false), "connections_per_address=2\nmax_connections=3\n")));
  std::vector<int> idle = {Connect("127.0.0.2", port_), Connect("127.0.0.2", port_)};
  const int third = Connect("127.0.0.2", port_);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(ClosedAtOnce(third, 2000ms)) << "a third from one address";
  close(third);
  // Another address still gets the last connection of all.
  const Reply other = Request("127.0.0.3", port_, "HEAD", "/ip/");
  EXPECT_EQ(other.status, 200);
  idle.push_back(Connect("127.0.0.3", port_));
  const int fourth = Connect("127.0.0.4", port_);
  ASSERT_GE(fourth, 0);
  EXPECT_TRUE(ClosedAtOnce(fourth, 2000ms)) << "past max_connections";
  close(fourth);
  for (int fd : idle) close(fd);
  EXPECT_TRUE(
      WaitUntil([&] { return Request("127.0.0.4", port_, "HEAD", "/ip/").status == 200; }, 5s));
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
  EXPECT_EQ(server.Output().find("listening on"), std::string::npos);
}

}  // namespace
