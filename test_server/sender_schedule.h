// Which client has a sender running, which stream follows it, when it is
// asked to end and when it is killed, and when its probe burst starts: a
// pure state machine. Events go in (a test or kill trigger, a sender's
// end, the passing of time, the drain), actions come out (spawn,
// terminate, kill, start or stop a probe burst), and the server only
// carries them out. One sender per client at a time, never two.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "test_server/admission.h"
#include "test_server/ip_prefix.h"
#include "test_server/request_answer.h"

struct ScheduleAction {
  enum Kind {
    kSpawn,      // start a sender of `order`
    kTerminate,  // SIGTERM to the running sender
    kKill,       // SIGKILL to it
    kStartProbe,
    kStopProbe,  // the burst under way ends, "replaced" or "stopped"
  };
  Kind kind;
  IpAddress client;
  StreamOrder order;     // kSpawn
  bool overdue = false;  // kKill: past its time and the margin, unasked
  bool operator==(const ScheduleAction& other) const {
    return kind == other.kind && client == other.client && overdue == other.overdue &&
           order.seconds == other.order.seconds && order.rate == other.order.rate;
  }
};

class SenderSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Actions = std::vector<ScheduleAction>;

  /// `grace`: from SIGTERM to SIGKILL. `margin`: past a stream's time
  /// until its sender is killed, asked or not.
  SenderSchedule(Clock::duration grace, Clock::duration margin) : grace_(grace), margin_(margin) {}
  void SetMargin(Clock::duration margin) { margin_ = margin; }

  /// An admitted test: a sender of `order` now, or, when the client has
  /// one, once that one has ended.
  Actions Test(const IpAddress& client, const StreamOrder& order, Clock::time_point now);
  /// A kill trigger: the client's sender ends, then its probe burst
  /// starts (at once when it has no sender).
  Actions Kill(const IpAddress& client, Clock::time_point now);
  /// The client's sender has ended and been reaped.
  Actions SenderEnded(const IpAddress& client, Clock::time_point now);
  /// A spawn of the client's could not start: its slot is free.
  void SpawnFailed(const IpAddress& client);
  /// The client's probe burst has ended by itself.
  void ProbeEnded(const IpAddress& client) { probing_.erase(client); }
  /// Kills what is due at `now`.
  Actions Tick(Clock::time_point now);
  /// Every sender ends, nothing new starts, probe bursts stop.
  Actions Drain(Clock::time_point now);

  /// When Tick has something to do next.
  std::optional<Clock::time_point> NextDeadline() const;
  /// What the senders hold: a replaced sender counts at its successor's rate.
  SenderLoad Load() const;
  /// The rate the client's sender holds, if it has one.
  std::optional<uint64_t> ClientRate(const IpAddress& client) const;
  /// Seconds until the soonest sender's stream is due to end (1 to 3600,
  /// 30 with none).
  uint32_t SecondsUntilASlotFrees(Clock::time_point now) const;
  bool Idle() const { return slots_.empty(); }
  bool Running(const IpAddress& client) const { return slots_.contains(client); }

 private:
  struct Slot {
    StreamOrder running;
    std::optional<StreamOrder> next;  // starts once the running one has ended
    bool ending = false;              // SIGTERM sent
    bool killed = false;              // SIGKILL sent
    bool probeAfterEnd = false;
    Clock::time_point ends;    // the running stream's time is up
    Clock::time_point killAt;  // SIGKILL, unless it has ended
  };
  void Start(Slot& slot, const StreamOrder& order, Clock::time_point now);
  void End(const IpAddress& client, Slot& slot, Clock::time_point now, Actions& actions);

  Clock::duration grace_;
  Clock::duration margin_;
  std::map<IpAddress, Slot> slots_;
  std::set<IpAddress> probing_;
  bool draining_ = false;
};
