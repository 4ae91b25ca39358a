// The test server's state in the event loop: its settings, the senders and
// probe bursts of each client, the per-address limits, the metrics and the
// event log. The HTTP sessions hand it each request; it answers through
// the pure rules and carries out what they decide.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "test_server/client_limits.h"
#include "test_server/event_line.h"
#include "test_server/metrics.h"
#include "test_server/probe_burst.h"
#include "test_server/request_answer.h"
#include "test_server/sender_process.h"
#include "test_server/server_settings.h"

class TestServer {
 public:
  TestServer(boost::asio::io_context& io, ServerSettings settings, std::string configPath);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const ServerSettings& settings() const { return *settings_; }
  bool draining() const { return draining_; }

  /// Called when draining starts, so the listener stops accepting.
  void SetOnDrain(std::function<void()> onDrain) { onDrain_ = std::move(onDrain); }
  /// Catches SIGTERM, SIGINT and SIGHUP from now on.
  void HandleSignals();
  /// Stops accepting, ends every sender and probe burst, then ends the loop.
  void Drain(const std::string& why);

  bool IsBalancer(const IpAddress& peer) const {
    return AnyPrefixContains(settings_->proxyProtocolFrom, peer);
  }
  /// Takes one of the connections of all clients for a new connection from
  /// `peer`; false (logged and counted) when they are all open.
  bool AcceptConnection(const IpAddress& peer);
  void ConnectionClosed() { --openConnections_; }
  /// Takes a connection slot of `client`; false (logged and counted) when
  /// it has all of its connections open.
  bool OpenConnection(const IpAddress& client, const IpAddress& peer);
  void CloseConnection(const IpAddress& client) { connections_.Close(client); }
  void ConnectionRefused(const IpAddress& peer, const std::string& reason);

  /// Answers a request and carries out its action; the body of the
  /// follow-up file is the session's to send.
  Answer Handle(const RequestFacts& request);
  /// A request head that could not be read.
  Answer HandleBadHead(const IpAddress& client, HeadProblem problem, const std::string& why);
  /// The follow-up file could not be opened: the answer becomes 404.
  Answer FollowUpMissing(const RequestFacts& request, const std::string& why);

  void Log(const EventLine& line);
  /// Raises the open-file limit so every allowed connection and sender
  /// fits; logs when the hard limit is lower.
  void FitDescriptorLimit();

 private:
  struct SenderSlot {
    std::unique_ptr<SenderProcess> process;  // null only while none could start
    StreamOrder running;
    std::optional<StreamOrder> next;  // starts once the running one has ended
    bool ending = false;
    bool probeAfterEnd = false;
    std::chrono::steady_clock::time_point ends;
  };

  SenderLoad Load() const;
  uint32_t SecondsUntilASlotFrees() const;
  void EndStreamThenProbe(const IpAddress& client);
  bool Spawn(const IpAddress& client, SenderSlot& slot);
  /// False when a new sender could not start.
  bool StartStream(const IpAddress& client, const StreamOrder& order);
  void SenderEnded(const IpAddress& client, int status);
  void StartProbe(const IpAddress& client);
  void Reload();
  void FinishIfDrained();
  void Record(const RequestFacts& request, const Answer& answer);
  void FlushLog();

  boost::asio::io_context& io_;
  std::shared_ptr<const ServerSettings> settings_;
  std::string configPath_;
  boost::asio::signal_set signals_;
  std::map<IpAddress, SenderSlot> senders_;
  struct RunningProbe {
    uint64_t serial = 0;
    std::shared_ptr<ProbeBurst> burst;
  };
  std::map<IpAddress, RunningProbe> probes_;
  uint64_t probeSerial_ = 0;
  RequestRateLimit requestRate_;
  ConnectionCounts connections_;
  uint32_t openConnections_ = 0;
  Metrics metrics_;
  bool draining_ = false;
  std::string pendingLog_;
  bool flushPosted_ = false;
  std::function<void()> onDrain_;
};
