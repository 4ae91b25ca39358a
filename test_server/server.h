// The test server's state in the event loop: its settings, the senders and
// probe bursts of each client, the per-address limits, the metrics and the
// event log. The HTTP sessions hand it each request; it answers through
// the pure rules and carries out what they decide.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "test_server/client_limits.h"
#include "test_server/connection_table.h"
#include "test_server/event_line.h"
#include "test_server/metrics.h"
#include "test_server/probe_burst.h"
#include "test_server/refusal_tally.h"
#include "test_server/request_answer.h"
#include "test_server/sender_process.h"
#include "test_server/sender_schedule.h"
#include "test_server/server_settings.h"
#include "test_server/stream_record_store.h"

class TestServer;

/// A connection's place in the count: taken when it is accepted, given
/// back when the ticket goes, whatever ends the connection.
class ConnectionTicket {
 public:
  ConnectionTicket(std::shared_ptr<TestServer> server, ConnectionTable::Id id)
      : server_(std::move(server)), id_(id) {}
  ~ConnectionTicket();
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;

  ConnectionTable::Id id() const { return id_; }
  void SetState(ConnectionState state);
  /// What closes the connection when the server needs its room.
  void SetCloser(std::function<void()> closer);

 private:
  std::shared_ptr<TestServer> server_;
  ConnectionTable::Id id_;
};

class TestServer : public std::enable_shared_from_this<TestServer> {
 public:
  TestServer(boost::asio::io_context& io, ServerSettings settings, std::string configPath);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const ServerSettings& settings() const { return *settings_; }
  bool draining() const { return draining_; }

  /// Called when the drain's grace time is over, so the listener stops
  /// accepting.
  void SetOnDrain(std::function<void()> onDrain) { onDrain_ = std::move(onDrain); }
  /// Catches SIGTERM, SIGINT and SIGHUP from now on.
  void HandleSignals();
  /// Health turns 503 and every sender and probe burst ends; the listener
  /// still answers for the grace time, then closes with the connections
  /// that wait or read; the loop ends once nothing is left.
  void Drain(const std::string& why);

  bool IsBalancer(const IpAddress& peer) const {
    return AnyPrefixContains(settings_->proxyProtocolFrom, peer);
  }
  /// A ticket for a new connection from `peer`: at max_connections the
  /// client holding the most gives one of its connections up for it; null
  /// (counted) when the newcomer is that client itself.
  std::unique_ptr<ConnectionTicket> Admit(const IpAddress& peer);
  /// Whether a new connection of `peer` is closed at once: it has spent
  /// its requests of this minute and was told so with a 429 already.
  /// Counted as a refused request; nothing is read or written.
  bool RefuseAtOnce(const IpAddress& peer);
  /// Counts the connection for `client`; false (counted) when the client
  /// has all of its connections open.
  bool Claim(ConnectionTicket& ticket, const IpAddress& client);
  void ConnectionRefused(const IpAddress& client, const std::string& reason);
  /// The download of `client` ran past its time bound and was cut.
  void DownloadCut(const IpAddress& client, uint64_t sent, uint64_t size);

  /// Answers a request and carries out its action; the body of the
  /// follow-up file is the session's to send.
  Answer Handle(const RequestFacts& request);
  /// A request head that could not be read: counted against the client's
  /// requests per minute, logged with the other refusals.
  Answer HandleBadHead(const IpAddress& client, HeadProblem problem);
  /// The follow-up file could not be opened: the answer becomes 404.
  Answer FollowUpMissing(const RequestFacts& request, const std::string& why);

  /// Opens the stream records' directory when records_dir is set; false
  /// with `error` set when it cannot be used.
  bool OpenRecords(std::string& error);

  void Log(const EventLine& line);
  /// Raises the open-file limit so every allowed connection and sender
  /// fits; logs when the hard limit is lower.
  void FitDescriptorLimit();

 private:
  struct RunningSender {
    std::unique_ptr<SenderProcess> process;
    bool asked = false;                  // TERM or KILL sent on the schedule's word
    bool overdue = false;                // killed past its time and the margin
    EndRequest why = EndRequest::kNone;  // what the server asked it to end for
    StreamRecord record;                 // filled in as it ends
  };

  /// Carries the schedule's actions out; false when a spawn failed. A
  /// sender asked to end is asked for `why`.
  bool Apply(const SenderSchedule::Actions& actions, EndRequest why = EndRequest::kNone);
  void KeepRecord(RunningSender& ended, int status);
  void SendRecords(Answer& answer);
  void ArmScheduleTimer();
  bool Spawn(const IpAddress& client, const StreamOrder& order);
  void SenderEnded(const IpAddress& client, int status);
  void StartProbe(const IpAddress& client);
  void Reload();
  void FinishIfDrained();
  void Record(const RequestFacts& request, const Answer& answer);
  void FlushLog();

  boost::asio::io_context& io_;
  std::shared_ptr<const ServerSettings> settings_;
  std::string configPath_;
  struct {
    std::string listenAddress;
    uint16_t listenPort = 0;
  } listening_;  // as at start: a reload does not move the listener
  boost::asio::signal_set signals_;
  SenderSchedule schedule_;
  boost::asio::steady_timer scheduleTimer_;
  std::map<IpAddress, RunningSender> senders_;
  struct RunningProbe {
    uint64_t serial = 0;
    std::shared_ptr<ProbeBurst> burst;
  };
  std::map<IpAddress, RunningProbe> probes_;
  uint64_t probeSerial_ = 0;
  friend class ConnectionTicket;
  IpAddress KeyOf(const IpAddress& client) const {
    return LimitKey(client, static_cast<int>(settings_->ipv6LimitPrefix));
  }
  void Refused(const std::string& reason, const IpAddress& client);
  void LogRefusals();
  void EndGrace();

  RequestRateLimit requestRate_;
  ConnectionTable connections_;
  RefusalTally refusals_;
  boost::asio::steady_timer refusalTimer_;
  bool refusalTimerSet_ = false;
  std::chrono::steady_clock::time_point refusalsSince_;
  Metrics metrics_;
  std::unique_ptr<StreamRecordStore> records_;
  bool draining_ = false;
  bool graceOver_ = false;
  bool stopped_ = false;
  boost::asio::steady_timer graceTimer_;
  std::string pendingLog_;
  bool flushPosted_ = false;
  std::function<void()> onDrain_;
};
