/*
 * Joins the schedule, the connection table, the rate limit, the metrics and the log into one
 * server on a single io_context. A request passes the rate limit, is turned into an answer with an
 * action, and the action goes through the schedule to Apply, which starts or signals senders and
 * probe bursts. Their end handlers and the schedule timer feed events back to the schedule, and
 * each round sets the timer anew. A signal starts a drain, and the loop stops once the grace time
 * is over and the last sender and connection are gone.
 */
#include "test_server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <variant>

#include "common/test_server_contract.h"
#include "test_server/settings_file.h"

namespace {

// A sender asked to end with SIGTERM gets SIGKILL this much later.
constexpr std::chrono::seconds kTermBeforeKill(2);

// The client's UDP port: the relay's iperf and the handshake listen there.
constexpr uint16_t kClientPort = kCustomerUdpPort;

// Wall clock time, for records that outlive the process. Timers and deadlines use the steady clock
// instead, so a clock change does not move them.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HostName() {
  // Zeroed and filled to one byte less than its size, so a name that is cut short still ends in a
  // zero byte.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Whether `path` names a regular file this process can open for reading.
bool IsReadableFile(const std::string& path, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Asks about the open descriptor, not the path, so the answer is for the very file that was
  // opened. A directory opens for reading too and is turned down here.
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular) why = "not a regular file";
  return regular;
}

}  // namespace

// The margin is read through settings_, since the parameter has been moved from by then.
TestServer::TestServer(boost::asio::io_context& io, ServerSettings settings, std::string configPath)
    : io_(io),
      settings_(std::make_shared<const ServerSettings>(std::move(settings))),
      configPath_(std::move(configPath)),
      signals_(io),
      schedule_(kTermBeforeKill, std::chrono::seconds(settings_->senderMarginSeconds)),
      scheduleTimer_(io),
      refusalTimer_(io),
      graceTimer_(io) {
  // Kept apart from settings_, which a reload replaces while the listening socket stays where it
  // is.
  listening_.listenAddress = settings_->listenAddress;
  listening_.listenPort = settings_->listenPort;
}

// Senders still running when the server goes are killed and reaped by
// their own destructors.
TestServer::~TestServer() { FlushLog(); }

// Appends to a buffer and posts at most one flush at a time; lines keep the order of the calls.
void TestServer::Log(const EventLine& line) {
  line.AppendLineTo(pendingLog_);
  // Written once the loop has run what is ready now: one write for a
  // burst of events, at once when the server is quiet.
  if (!flushPosted_) {
    flushPosted_ = true;
    boost::asio::post(io_, [this] { FlushLog(); });
  }
}

void TestServer::FlushLog() {
  // Cleared before the empty check, so the next Log posts a flush again even when this one had
  // nothing to write.
  flushPosted_ = false;
  if (pendingLog_.empty()) return;
  std::fwrite(pendingLog_.data(), 1, pendingLog_.size(), stdout);
  std::fflush(stdout);
  pendingLog_.clear();
}

void TestServer::FitDescriptorLimit() {
  // A connection takes one descriptor, a sender two (its process descriptor
  // and its output pipe; the spawn's pipes briefly), a probe burst one; and
  // a margin for the rest (the records file among them).
  const rlim_t wanted = static_cast<rlim_t>(settings_->maxConnections) +
                        3 * static_cast<rlim_t>(settings_->maxStreams) + 256;
  // With 1000 connections and 50 streams the target is 1000 + 150 + 256 = 1406.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  const rlim_t had = limit.rlim_cur;
  // The soft limit can be raised up to the hard one without privileges. If that is still too low,
  // or the call fails, the server goes on with what it has and logs it.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = had;
  if (limit.rlim_cur < wanted) {
    Log(EventLine("descriptor_limit")
            .Add("limit", static_cast<uint64_t>(limit.rlim_cur))
            .Add("wanted", static_cast<uint64_t>(wanted))
            .Add("note", "max_connections may not be reached; raise LimitNOFILE"));
  }
}

// Each wait delivers one signal, so the handler calls this again for the next one. Adding a signal
// that is already in the set has no effect. A cancelled wait returns with an error and ends the
// chain.
void TestServer::HandleSignals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) signals_.add(signal);
  signals_.async_wait([this](const boost::system::error_code& error, int signal) {
    if (error) return;
    if (signal == SIGHUP) {
      Reload();
    } else {
      Drain(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    }
    HandleSignals();
  });
}

// Loads the file whole before anything changes: on an error the running settings stay in force.
// Fresh settings replace the old object, which is const and not edited in place.
void TestServer::Reload() {
  auto loaded = LoadServerSettings(configPath_);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    Log(EventLine("config").Add("file", configPath_).Add("result", "kept").Add("error", *error));
    return;
  }
  auto fresh = std::make_shared<const ServerSettings>(std::get<ServerSettings>(std::move(loaded)));
  // A reload that changes nothing says nothing.
  if (DescribeSettings(*fresh) == DescribeSettings(*settings_)) return;
  EventLine line("config");
  line.Add("file", configPath_).Add("result", "loaded");
  // Compared with the address bound at the start, not with settings_, which may already hold an
  // unused address from an earlier reload.
  if (fresh->listenAddress != listening_.listenAddress ||
      fresh->listenPort != listening_.listenPort) {
    line.Add("note", "a new listen address takes a restart; still listening on the old one");
  }
  settings_ = std::move(fresh);
  // Holds for streams started from now on; a running one keeps the kill time it was given.
  schedule_.SetMargin(std::chrono::seconds(settings_->senderMarginSeconds));
  Log(line);
  FitDescriptorLimit();
}

// First stage of the end: senders get SIGTERM and probe bursts stop, while connections are still
// answered for the grace time. A second signal changes nothing. Even an idle server waits out the
// whole grace time, since FinishIfDrained asks for graceOver_.
void TestServer::Drain(const std::string& why) {
  if (draining_) return;
  // Set before Apply, which reads it to name the end of a probe burst "stopped" instead of
  // "replaced".
  draining_ = true;
  Log(EventLine("draining")
          .Add("cause", why)
          .Add("senders", schedule_.Load().streams)
          .Add("connections", connections_.Total())
          .Add("grace_seconds", settings_->drainSeconds));
  Apply(schedule_.Drain(std::chrono::steady_clock::now()), EndRequest::kDrained);
  // Balancers and monitors see the 503 of /healthz for the grace time
  // instead of a refused connection.
  graceTimer_.expires_after(std::chrono::seconds(settings_->drainSeconds));
  graceTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (!error) self->EndGrace();
  });
}

void TestServer::EndGrace() {
  graceOver_ = true;
  if (onDrain_) onDrain_();
  // Connections that wait or still read go now; answers being written
  // finish (a download within its own time bound) and then close.
  for (ConnectionTable::Id id : connections_.All()) {
    if (connections_.State(id) != ConnectionState::kWriting) connections_.CloseFromOutside(id);
  }
  // With no connection and no sender left, no later event would make this check.
  FinishIfDrained();
}

// Called whenever one of its conditions may have come true: a connection closed, a sender ended,
// the grace time passed. Whichever comes last stops the loop, and stopped_ keeps that from
// happening twice.
void TestServer::FinishIfDrained() {
  if (stopped_ || !draining_ || !graceOver_ || !schedule_.Idle() || connections_.Total() > 0) {
    return;
  }
  stopped_ = true;
  // Refusals counted since the last interval are written now, as their timer is about to be
  // cancelled.
  LogRefusals();
  Log(EventLine("stopped"));
  // Written directly, because a posted flush would not run once the loop has stopped.
  FlushLog();
  signals_.cancel();
  refusalTimer_.cancel();
  io_.stop();
}

// The table entry lasts exactly as long as the ticket. It is closed first, so the check that
// follows no longer counts this connection.
ConnectionTicket::~ConnectionTicket() {
  server_->connections_.Close(id_);
  server_->FinishIfDrained();
}

void ConnectionTicket::SetState(ConnectionState state) {
  server_->connections_.SetState(id_, state);
}

void ConnectionTicket::SetCloser(std::function<void()> closer) {
  server_->connections_.SetCloser(id_, std::move(closer));
}

// Takes a new connection or returns null. At the limit another connection makes room if the table
// names a victim; otherwise the new one is refused.
std::unique_ptr<ConnectionTicket> TestServer::Admit(const IpAddress& peer) {
  if (connections_.Total() >= settings_->maxConnections) {
    // The newest connection does not lose to the oldest: the client that
    // holds the most gives one up, so holding many buys nothing.
    std::optional<ConnectionTable::Id> victim = connections_.Victim(KeyOf(peer));
    if (!victim) {
      ConnectionRefused(peer, "max_connections");
      return nullptr;
    }
    metrics_.ConnectionEvicted();
    connections_.CloseFromOutside(*victim);
  }
  // Opened without an address: the client is set against its limit later, in Claim.
  return std::make_unique<ConnectionTicket>(shared_from_this(), connections_.Open());
}

// Turns a client away by its spent budget alone. No HTTP request is counted, since none has been
// answered; the refusal shows in the metrics and the tally.
bool TestServer::RefuseAtOnce(const IpAddress& peer) {
  if (!requestRate_.Refusing(KeyOf(peer), std::chrono::steady_clock::now(),
                             settings_->requestsPerMinute)) {
    return false;
  }
  metrics_.TestRefused("rate_limited");
  Refused("rate_limited", peer);
  return true;
}

bool TestServer::Claim(ConnectionTicket& ticket, const IpAddress& client) {
  if (connections_.Claim(ticket.id(), KeyOf(client), settings_->connectionsPerAddress)) {
    return true;
  }
  ConnectionRefused(client, "connections_per_address");
  return false;
}

// Counts the refusal twice over: in the metrics by reason, and in the tally by reason and client
// for the log.
void TestServer::ConnectionRefused(const IpAddress& client, const std::string& reason) {
  metrics_.ConnectionRefused(reason);
  Refused(reason, client);
}

void TestServer::DownloadCut(const IpAddress& client, uint64_t sent, uint64_t size) {
  metrics_.DownloadCut();
  Log(EventLine("download_cut")
          .Add("client", FormatIpAddress(client))
          .Add("sent", sent)
          .Add("size", size)
          .Add("min_bytes_per_second", settings_->downloadMinBytesPerSecond));
}

// One line per client and reason per interval, however many refusals.
void TestServer::Refused(const std::string& reason, const IpAddress& client) {
  // The first refusal opens the interval that the log line reports in seconds.
  if (refusals_.empty()) refusalsSince_ = std::chrono::steady_clock::now();
  refusals_.Add(reason, KeyOf(client));
  // Later refusals do not move the timer, so a steady flow of them cannot put the log line off.
  if (refusalTimerSet_) return;
  refusalTimerSet_ = true;
  refusalTimer_.expires_after(std::chrono::seconds(settings_->refusalLogSeconds));
  refusalTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->refusalTimerSet_ = false;
    if (!error) self->LogRefusals();
  });
}

void TestServer::LogRefusals() {
  if (refusals_.empty()) return;
  // Rounded, then raised to at least 1 below: a drain 0.3 s after the first refusal reports 1
  // second, not 0.
  const auto seconds =
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - refusalsSince_);
  for (const RefusalTally::Count& count : refusals_.Take()) {
    Log(EventLine("refused")
            .Add("reason", count.reason)
            .Add("client", count.client)
            .Add("count", count.count)
            .Add("seconds", static_cast<int64_t>(std::max<int64_t>(1, seconds.count()))));
  }
}

// Answers one request: rate limit, decision, action, record. The decision in AnswerRequest works
// on a view of the schedule; the action after it may still change the answer, for instance when a
// sender cannot start.
Answer TestServer::Handle(const RequestFacts& request) {
  const ServerSettings& settings = *settings_;
  Answer answer;
  uint32_t retryAfter = 0;
  const auto now = std::chrono::steady_clock::now();
  if (!requestRate_.Allow(KeyOf(request.client), now, settings.requestsPerMinute, retryAfter)) {
    // Cheap: counted, not logged one by one, and the connection closes.
    answer = AnswerRateLimited(request, retryAfter);
    metrics_.TestRefused(answer.refusal);
    // Counted here because this path returns before Record, which would also log a line.
    metrics_.HttpRequest(answer.pathLabel, answer.status);
    Refused(answer.refusal, request.client);
    return answer;
  } else {
    // Taken before the action, so the load does not yet hold the stream this request asks for.
    ServerView view{settings, schedule_.Load(), schedule_.ClientRate(request.client),
                    schedule_.SecondsUntilASlotFrees(now), draining_};
    answer = AnswerRequest(request, view);
  }
  if (!answer.refusal.empty()) {
    metrics_.TestRefused(answer.refusal);
    // Its request line says which; the refusals are counted per client.
    Refused(answer.refusal, request.client);
  }
  switch (answer.action) {
    case RequestAction::kStartStream: {
      // Asked before Test, which gives the client a slot; afterwards the answer would be true for
      // a first test as well.
      const bool replacing = schedule_.Running(request.client);
      // Not a success when nothing will be sent.
      if (!Apply(schedule_.Test(request.client, answer.stream, std::chrono::steady_clock::now()),
                 EndRequest::kReplaced)) {
        answer = AnswerSenderFailed(request);
      } else if (replacing) {
        Log(EventLine("test_replacing").Add("client", FormatIpAddress(request.client)));
      }
      break;
    }
    case RequestAction::kEndStreamAndProbe:
      Apply(schedule_.Kill(request.client, std::chrono::steady_clock::now()), EndRequest::kKilled);
      break;
    case RequestAction::kSendMetrics: {
      const SenderLoad load = schedule_.Load();
      answer.body = metrics_.Render(load.streams, load.bitsPerSecond);
      break;
    }
    case RequestAction::kSendStreams:
      SendRecords(answer);
      break;
    case RequestAction::kSendFollowUp: {
      std::string why;
      // FollowUpMissing records its own answer, so returning here keeps the request from being
      // counted twice.
      if (!IsReadableFile(settings.followUp, why)) return FollowUpMissing(request, why);
      break;
    }
    case RequestAction::kNone:
      break;
  }
  // While draining, a kept connection ends with this answer.
  if (draining_) answer.close = true;
  // Comes after the action, so the logged status is the final one, such as the 404 or 500 set by
  // SendRecords.
  Record(request, answer);
  return answer;
}

Answer TestServer::FollowUpMissing(const RequestFacts& request, const std::string& why) {
  Log(EventLine("follow_up_missing").Add("file", settings_->followUp).Add("error", why));
  Answer answer = AnswerNotFound(request);
  Record(request, answer);
  return answer;
}

// There are no request facts to log, so a bad head shows in the metrics and the refusal tally
// only.
Answer TestServer::HandleBadHead(const IpAddress& client, HeadProblem problem) {
  Answer answer = AnswerBadHead(problem);
  metrics_.HttpRequest(answer.pathLabel, answer.status);
  // A bad request spends the client's budget like a good one.
  uint32_t retryAfter = 0;
  // Called for the budget it spends; the result is ignored because the answer is already decided.
  requestRate_.Allow(KeyOf(client), std::chrono::steady_clock::now(), settings_->requestsPerMinute,
                     retryAfter);
  Refused(problem == HeadProblem::kTooLarge ? "head_too_large" : "bad_request", client);
  return answer;
}

void TestServer::Record(const RequestFacts& request, const Answer& answer) {
  metrics_.HttpRequest(answer.pathLabel, answer.status);
  Log(EventLine("request")
          .Add("client", FormatIpAddress(request.client))
          .Add("method", request.method)
          .Add("target", request.target)
          .Add("status", answer.status));
}

// Carries out the actions in their order. The result is false only when a spawn in this list
// failed. A test that replaces a sender spawns nothing yet and gives true; should its later spawn
// fail, that is logged and counted in Spawn.
bool TestServer::Apply(const SenderSchedule::Actions& actions, EndRequest why) {
  bool spawned = true;
  for (const ScheduleAction& action : actions) {
    switch (action.kind) {
      case ScheduleAction::kSpawn:
        if (!Spawn(action.client, action.order)) {
          // Frees the slot, or the client would seem to have a sender whose end never comes.
          schedule_.SpawnFailed(action.client);
          spawned = false;
        }
        break;
      case ScheduleAction::kTerminate:
      case ScheduleAction::kKill: {
        auto found = senders_.find(action.client);
        // Without a process there is nothing to signal.
        if (found == senders_.end()) break;
        RunningSender& sender = found->second;
        sender.asked = true;
        sender.overdue = sender.overdue || action.overdue;
        // The first cause stays: a sender asked to end as kReplaced keeps that when SIGKILL
        // follows after the grace.
        if (sender.why == EndRequest::kNone) sender.why = why;
        sender.process->Signal(action.kind == ScheduleAction::kKill ? SIGKILL : SIGTERM);
        break;
      }
      case ScheduleAction::kStartProbe:
        StartProbe(action.client);
        break;
      case ScheduleAction::kStopProbe: {
        auto found = probes_.find(action.client);
        if (found != probes_.end()) {
          // The burst's end handler changes probes_.
          std::shared_ptr<ProbeBurst> burst = found->second.burst;
          // `burst` holds its own reference, so the object outlives the erase of its entry by the
          // end handler.
          burst->Stop(draining_ ? "stopped" : "replaced");
        }
        break;
      }
    }
  }
  // Done even for an empty list, since the events behind it can move a deadline without giving an
  // action.
  ArmScheduleTimer();
  return spawned;
}

// Keeps one wait, for the earliest kill time.
void TestServer::ArmScheduleTimer() {
  const std::optional<std::chrono::steady_clock::time_point> next = schedule_.NextDeadline();
  if (!next) {
    scheduleTimer_.cancel();
    return;
  }
  // Setting a new time cancels the wait before it, whose handler then sees an error and returns.
  scheduleTimer_.expires_at(*next);
  // A weak pointer, so a pending deadline does not keep the server alive.
  scheduleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (error || !self) return;
    // Tick compares the times itself, so waking too early kills nothing, and Apply sets the timer
    // for the next deadline.
    self->Apply(self->schedule_.Tick(std::chrono::steady_clock::now()));
  });
}

// Starts the iperf sender and files it under its client. On failure it returns false and leaves
// senders_ as it was; the caller frees the slot.
bool TestServer::Spawn(const IpAddress& client, const StreamOrder& order) {
  const std::string address = FormatIpAddress(client);
  // iperf is handed plain bit/s: its own M means 2^20.
  const std::string rate = std::to_string(order.rate.bitsPerSecond);
  std::vector<std::string> argv = {settings_->iperf,
                                   "-c",
                                   address,
                                   "-u",
                                   "-p",
                                   std::to_string(kClientPort),
                                   "-t",
                                   std::to_string(order.seconds),
                                   "-b",
                                   rate,
                                   "-i",
                                   "1"};
  // The total in bytes, not rounded to KBytes: the stream's record keeps it.
  argv.insert(argv.end(), {"-f", "B"});
  // The switch by which iperf takes an IPv6 address.
  if (!client.v4) argv.push_back("-V");
  std::string error;
  std::unique_ptr<SenderProcess> process = SenderProcess::Start(
      io_, argv, [this, client](int status) { SenderEnded(client, status); }, error);
  if (!process) {
    metrics_.SenderFailure();
    Log(EventLine("sender_failed")
            .Add("client", address)
            .Add("program", settings_->iperf)
            .Add("error", error));
    return false;
  }
  metrics_.TestStarted();
  Log(EventLine("test_started")
          .Add("client", address)
          .Add("network", order.network)
          .Add("seconds", order.seconds)
          .Add("rate", order.rate.text)
          .Add("bits_per_second", order.rate.bitsPerSecond)
          .Add("pid", process->pid()));
  // The process's end is noticed in the event loop, so this entry is in place before SenderEnded
  // looks for it.
  RunningSender& sender = senders_[client];
  sender = RunningSender{};
  sender.process = std::move(process);
  sender.record.client = address;
  sender.record.network = order.network;
  sender.record.rateBitsPerSecond = order.rate.bitsPerSecond;
  sender.record.seconds = order.seconds;
  sender.record.startedMicros = NowMicros();
  return true;
}

// Closes the books on one sender, then tells the schedule, which may start the client's next
// stream or its probes.
void TestServer::SenderEnded(const IpAddress& client, int status) {
  auto found = senders_.find(client);
  if (found == senders_.end()) return;
  // The process object is the caller of this handler: it goes last.
  RunningSender ended = std::move(found->second);
  // Erased before Apply below, which may file a successor under the same client; erasing later
  // would destroy the new sender.
  senders_.erase(found);
  // A nonzero exit is a failure even when the server asked for the end. Death by a signal is one
  // only if it did not ask, and an overdue sender has failed whatever its status: exit 0 is fine,
  // exit 1 is not, SIGTERM on request is fine.
  const bool failed =
      ended.overdue || (WIFEXITED(status) ? WEXITSTATUS(status) != 0 : !ended.asked);
  if (failed) metrics_.SenderFailure();
  if (ended.overdue) metrics_.SenderOverran();
  EventLine line("sender_ended");
  line.Add("client", FormatIpAddress(client))
      .Add("pid", ended.process->pid())
      .Add("status", StatusText(status))
      .Add("ended_by_server", ended.asked);
  if (ended.overdue) line.Add("overran", true);
  Log(line);
  // Needs the process's output, so it runs while `ended` still owns the process.
  KeepRecord(ended, status);
  Apply(schedule_.SenderEnded(client, std::chrono::steady_clock::now()));
  // The last sender's end may be what a drain is waiting for.
  FinishIfDrained();
}

// With no directory set, records_ stays null and keeping records is off, which counts as success.
// False means the store could not be opened, with `error` saying why.
bool TestServer::OpenRecords(std::string& error) {
  if (settings_->recordsDir.empty()) return true;
  records_ =
      StreamRecordStore::Open(settings_->recordsDir, settings_->recordsDays, NowMicros(), error);
  if (!records_) return false;
  // After the listening line, which comes first.
  boost::asio::post(io_, [this] {
    Log(EventLine("records")
            .Add("dir", settings_->recordsDir)
            .Add("last_id", records_->lastId())
            .Add("bytes", records_->bytes())
            .Add("days", settings_->recordsDays));
  });
  return true;
}

// At the sender's end, in the loop, never on a request's way: one write()
// of one line.
void TestServer::KeepRecord(RunningSender& ended, int status) {
  // Null when no directory was set at the start.
  if (!records_) return;
  StreamRecord& record = ended.record;
  // The configured name wins; the host's name stands in when it is empty.
  record.server = settings_->serverName.empty() ? HostName() : settings_->serverName;
  record.endedMicros = NowMicros();
  record.end =
      DecideStreamEnd(ended.why, ended.overdue, WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The output is complete here, because the end handler runs only after the pipe has been read to
  // its last bytes.
  record.report = ParseSenderReport(ended.process->output());
  // Passed on at each use, since a reload may have changed the number of days.
  records_->SetKeepDays(settings_->recordsDays);
  std::string error;
  // A record that cannot be written is logged and given up; the successor or the probes still
  // follow.
  if (!records_->Append(record, error)) {
    Log(EventLine("record_failed").Add("client", record.client).Add("error", error));
  }
}

// Fills the body with the records asked for, or turns the answer into an error with a text of its
// own.
void TestServer::SendRecords(Answer& answer) {
  if (!records_) {
    // records_dir set by a reload: the directory is opened at start only.
    answer.status = 404;
    answer.fields = {{"Content-Type", "text/plain; charset=utf-8"}};
    answer.body = "no stream records are kept\n";
    return;
  }
  std::string error;
  records_->SetKeepDays(settings_->recordsDays);
  // Before the reading, so records past their days are not sent even if no stream has ended
  // lately.
  records_->Expire(NowMicros());
  if (!records_->After(answer.records.after, answer.records.limit, answer.body, error)) {
    Log(EventLine("records_unreadable").Add("error", error));
    answer.status = 500;
    answer.fields = {{"Content-Type", "text/plain; charset=utf-8"}};
    // Replaces whatever the failed read had already put into the body.
    answer.body = "the stream records cannot be read\n";
  }
}

// Starts a burst and leaves the rest to its end handler, which counts, logs and removes it.
void TestServer::StartProbe(const IpAddress& client) {
  // Tells this burst from a later one for the same client, so the end of an old burst does not
  // erase the entry of its replacement.
  const uint64_t serial = ++probeSerial_;
  auto onEnd = [this, client, serial](const ProbeOutcome& outcome) {
    metrics_.ProbeBurstEnded(outcome.end, outcome.answered);
    EventLine line("probe_ended");
    line.Add("client", FormatIpAddress(client))
        .Add("sent", outcome.sent)
        .Add("delivered", outcome.delivered)
        .Add("refused", outcome.refused)
        .Add("end", outcome.end)
        .Add("icmp", outcome.answered ? "answered" : "silent")
        .Add("ms", static_cast<uint64_t>(outcome.lasted.count()));
    if (!outcome.error.empty()) line.Add("error", outcome.error);
    Log(line);
    auto found = probes_.find(client);
    if (found != probes_.end() && found->second.serial == serial) {
      probes_.erase(found);
      // For a burst stopped on request the schedule has already dropped the client. After a second
      // kill it lists the client again for the new burst, and reporting the old end would take
      // that away.
      if (outcome.end != "replaced" && outcome.end != "stopped") schedule_.ProbeEnded(client);
    }
  };
  auto burst = std::make_shared<ProbeBurst>(io_, client, kClientPort, settings_->probeText,
                                            std::chrono::seconds(settings_->probeSeconds), onEnd);
  // Filed before the start, so a burst that ends at once finds its entry and removes it; the other
  // way round, a finished burst would stay listed.
  probes_[client] = {serial, burst};
  burst->Start();
}
