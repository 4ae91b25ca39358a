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
#include <fstream>
#include <sstream>
#include <variant>

namespace {

// The client's UDP port: the relay's iperf and the handshake listen there.
constexpr uint16_t kClientPort = 5001;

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
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular) why = "not a regular file";
  return regular;
}

}  // namespace

TestServer::TestServer(boost::asio::io_context& io, ServerSettings settings, std::string configPath)
    : io_(io),
      settings_(std::make_shared<const ServerSettings>(std::move(settings))),
      configPath_(std::move(configPath)),
      signals_(io) {}

// Senders still running when the server goes are killed and reaped by
// their own destructors.
TestServer::~TestServer() { FlushLog(); }

void TestServer::Log(const EventLine& line) {
  pendingLog_ += line.Text();
  pendingLog_ += '\n';
  // Written once the loop has run what is ready now: one write for a
  // burst of events, at once when the server is quiet.
  if (!flushPosted_) {
    flushPosted_ = true;
    boost::asio::post(io_, [this] { FlushLog(); });
  }
}

void TestServer::FlushLog() {
  flushPosted_ = false;
  if (pendingLog_.empty()) return;
  std::fwrite(pendingLog_.data(), 1, pendingLog_.size(), stdout);
  std::fflush(stdout);
  pendingLog_.clear();
}

void TestServer::FitDescriptorLimit() {
  // A connection takes one descriptor, a sender two (its process descriptor
  // and, briefly, the spawn's), a probe burst one; and a margin for the rest.
  const rlim_t wanted = static_cast<rlim_t>(settings_->maxConnections) +
                        3 * static_cast<rlim_t>(settings_->maxStreams) + 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  const rlim_t had = limit.rlim_cur;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = had;
  if (limit.rlim_cur < wanted) {
    Log(EventLine("descriptor_limit")
            .Add("limit", static_cast<uint64_t>(limit.rlim_cur))
            .Add("wanted", static_cast<uint64_t>(wanted))
            .Add("note", "max_connections may not be reached; raise LimitNOFILE"));
  }
}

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

void TestServer::Reload() {
  std::ifstream file(configPath_, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) {
    Log(EventLine("config")
            .Add("file", configPath_)
            .Add("result", "kept")
            .Add("error", std::string("cannot read: ") + std::strerror(errno)));
    return;
  }
  auto parsed = ParseServerSettings(text.str());
  if (auto* error = std::get_if<SettingsError>(&parsed)) {
    Log(EventLine("config")
            .Add("file", configPath_)
            .Add("result", "kept")
            .Add("error", DescribeSettingsError(*error)));
    return;
  }
  auto fresh = std::make_shared<const ServerSettings>(std::get<ServerSettings>(std::move(parsed)));
  EventLine line("config");
  line.Add("file", configPath_).Add("result", "loaded");
  if (fresh->listenAddress != settings_->listenAddress ||
      fresh->listenPort != settings_->listenPort) {
    line.Add("note", "a new listen address takes a restart; still listening on the old one");
  }
  settings_ = std::move(fresh);
  Log(line);
  FitDescriptorLimit();
}

void TestServer::Drain(const std::string& why) {
  if (draining_) return;
  draining_ = true;
  Log(EventLine("draining").Add("cause", why).Add("senders", senders_.size()));
  if (onDrain_) onDrain_();
  for (auto& [client, slot] : senders_) {
    slot.next.reset();
    slot.probeAfterEnd = false;
    slot.ending = true;
    if (slot.process) slot.process->Terminate();
  }
  auto probes = probes_;
  for (auto& [client, running] : probes) running.burst->Stop("stopped");
  FinishIfDrained();
}

void TestServer::FinishIfDrained() {
  if (!draining_ || !senders_.empty()) return;
  Log(EventLine("stopped"));
  FlushLog();
  signals_.cancel();
  io_.stop();
}

bool TestServer::AcceptConnection(const IpAddress& peer) {
  if (openConnections_ < settings_->maxConnections) {
    ++openConnections_;
    return true;
  }
  ConnectionRefused(peer, "max_connections");
  return false;
}

bool TestServer::OpenConnection(const IpAddress& client, const IpAddress& peer) {
  if (connections_.TryOpen(client, settings_->connectionsPerAddress)) return true;
  metrics_.ConnectionRefused("connections_per_address");
  Log(EventLine("connection_refused")
          .Add("client", FormatIpAddress(client))
          .Add("peer", FormatIpAddress(peer))
          .Add("reason", "connections_per_address"));
  return false;
}

void TestServer::ConnectionRefused(const IpAddress& peer, const std::string& reason) {
  metrics_.ConnectionRefused(reason);
  Log(EventLine("connection_refused").Add("peer", FormatIpAddress(peer)).Add("reason", reason));
}

SenderLoad TestServer::Load() const {
  SenderLoad load;
  for (const auto& [client, slot] : senders_) {
    ++load.streams;
    load.bitsPerSecond += (slot.next ? slot.next->rate : slot.running.rate).bitsPerSecond;
  }
  return load;
}

uint32_t TestServer::SecondsUntilASlotFrees() const {
  const auto now = std::chrono::steady_clock::now();
  int64_t soonest = 30;
  bool any = false;
  for (const auto& [client, slot] : senders_) {
    const int64_t left = std::chrono::ceil<std::chrono::seconds>(slot.ends - now).count();
    soonest = any ? std::min(soonest, left) : left;
    any = true;
  }
  return static_cast<uint32_t>(std::clamp<int64_t>(soonest, 1, 3600));
}

Answer TestServer::Handle(const RequestFacts& request) {
  const ServerSettings& settings = *settings_;
  Answer answer;
  uint32_t retryAfter = 0;
  if (!requestRate_.Allow(request.client, std::chrono::steady_clock::now(),
                          settings.requestsPerMinute, retryAfter)) {
    answer = AnswerRateLimited(request, retryAfter);
  } else {
    ServerView view{settings, Load(), std::nullopt, 30, draining_};
    auto own = senders_.find(request.client);
    if (own != senders_.end()) {
      const SenderSlot& slot = own->second;
      view.clientStreamBitsPerSecond =
          (slot.next ? slot.next->rate : slot.running.rate).bitsPerSecond;
    }
    view.capacityRetryAfterSeconds = SecondsUntilASlotFrees();
    answer = AnswerRequest(request, view);
  }
  if (!answer.refusal.empty()) {
    metrics_.TestRefused(answer.refusal);
    Log(EventLine("refused")
            .Add("client", FormatIpAddress(request.client))
            .Add("path", answer.pathLabel)
            .Add("status", answer.status)
            .Add("reason", answer.refusal));
  }
  switch (answer.action) {
    case RequestAction::kStartStream:
      // Not a success when nothing will be sent.
      if (!StartStream(request.client, answer.stream)) answer = AnswerSenderFailed(request);
      break;
    case RequestAction::kEndStreamAndProbe:
      EndStreamThenProbe(request.client);
      break;
    case RequestAction::kSendMetrics: {
      const SenderLoad load = Load();
      answer.body = metrics_.Render(load.streams, load.bitsPerSecond);
      break;
    }
    case RequestAction::kSendFollowUp: {
      std::string why;
      if (!IsReadableFile(settings.followUp, why)) return FollowUpMissing(request, why);
      break;
    }
    case RequestAction::kNone:
      break;
  }
  Record(request, answer);
  return answer;
}

Answer TestServer::FollowUpMissing(const RequestFacts& request, const std::string& why) {
  Log(EventLine("follow_up_missing").Add("file", settings_->followUp).Add("error", why));
  Answer answer = AnswerNotFound(request);
  Record(request, answer);
  return answer;
}

Answer TestServer::HandleBadHead(const IpAddress& client, HeadProblem problem,
                                 const std::string& why) {
  Answer answer = AnswerBadHead(problem);
  metrics_.HttpRequest(answer.pathLabel, answer.status);
  Log(EventLine("bad_request")
          .Add("client", FormatIpAddress(client))
          .Add("status", answer.status)
          .Add("error", why));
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

bool TestServer::StartStream(const IpAddress& client, const StreamOrder& order) {
  auto probe = probes_.find(client);
  if (probe != probes_.end()) probe->second.burst->Stop("replaced");
  auto found = senders_.find(client);
  if (found == senders_.end()) {
    SenderSlot& slot = senders_[client];
    slot.running = order;
    if (Spawn(client, slot)) return true;
    senders_.erase(client);
    return false;
  }
  // One sender per client: the new stream follows once the old one is gone,
  // so the two never run at once.
  SenderSlot& slot = found->second;
  slot.next = order;
  slot.probeAfterEnd = false;
  slot.ends = std::chrono::steady_clock::now() + std::chrono::seconds(order.seconds);
  if (slot.process && !slot.ending) {
    slot.ending = true;
    slot.process->Terminate();
  }
  Log(EventLine("test_replacing")
          .Add("client", FormatIpAddress(client))
          .Add("pid", slot.process ? slot.process->pid() : 0));
  return true;
}

void TestServer::EndStreamThenProbe(const IpAddress& client) {
  auto probe = probes_.find(client);
  if (probe != probes_.end()) probe->second.burst->Stop("replaced");
  auto found = senders_.find(client);
  if (found == senders_.end()) {
    StartProbe(client);
    return;
  }
  // The probes go once the sender has ended: the stream would otherwise
  // pass for the port being open.
  SenderSlot& slot = found->second;
  slot.next.reset();
  slot.probeAfterEnd = true;
  if (slot.process && !slot.ending) {
    slot.ending = true;
    slot.process->Terminate();
  }
}

bool TestServer::Spawn(const IpAddress& client, SenderSlot& slot) {
  const std::string address = FormatIpAddress(client);
  // iperf is handed plain bit/s: its own M means 2^20.
  const std::string rate = std::to_string(slot.running.rate.bitsPerSecond);
  std::vector<std::string> argv = {settings_->iperf,
                                   "-c",
                                   address,
                                   "-u",
                                   "-p",
                                   std::to_string(kClientPort),
                                   "-t",
                                   std::to_string(slot.running.seconds),
                                   "-b",
                                   rate,
                                   "-i",
                                   "1"};
  if (!client.v4) argv.push_back("-V");
  std::string error;
  slot.process = SenderProcess::Start(
      io_, argv, [this, client](int status) { SenderEnded(client, status); }, error);
  slot.ending = false;
  slot.ends = std::chrono::steady_clock::now() + std::chrono::seconds(slot.running.seconds);
  if (!slot.process) {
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
          .Add("network", slot.running.network)
          .Add("seconds", slot.running.seconds)
          .Add("rate", slot.running.rate.text)
          .Add("bits_per_second", slot.running.rate.bitsPerSecond)
          .Add("pid", slot.process->pid()));
  return true;
}

void TestServer::SenderEnded(const IpAddress& client, int status) {
  auto found = senders_.find(client);
  if (found == senders_.end()) return;
  SenderSlot& slot = found->second;
  const bool asked = slot.ending;
  const bool failed = WIFEXITED(status) ? WEXITSTATUS(status) != 0 : !asked;
  if (failed) metrics_.SenderFailure();
  Log(EventLine("sender_ended")
          .Add("client", FormatIpAddress(client))
          .Add("pid", slot.process ? slot.process->pid() : 0)
          .Add("status", StatusText(status))
          .Add("ended_by_server", asked));
  // The process object is the caller of this handler: it goes last.
  std::unique_ptr<SenderProcess> ended = std::move(slot.process);
  if (slot.next && !draining_) {
    slot.running = *slot.next;
    slot.next.reset();
    if (!Spawn(client, slot)) senders_.erase(found);
  } else {
    const bool probe = slot.probeAfterEnd && !draining_;
    senders_.erase(found);
    if (probe) StartProbe(client);
  }
  FinishIfDrained();
}

void TestServer::StartProbe(const IpAddress& client) {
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
    if (found != probes_.end() && found->second.serial == serial) probes_.erase(found);
  };
  auto burst = std::make_shared<ProbeBurst>(io_, client, kClientPort, settings_->probeText,
                                            std::chrono::seconds(settings_->probeSeconds), onEnd);
  probes_[client] = {serial, burst};
  burst->Start();
}
