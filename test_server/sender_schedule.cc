/*
 * Turns events into lists of actions from two tables, slots_ for clients with a sender and
 * probing_ for clients with a probe burst, and touches no process, socket or clock itself. A
 * client enters slots_ in Test, is asked to make way through End, and leaves in SenderEnded, where
 * a waiting stream or probe burst takes over. The caller has to carry out the actions in order and
 * report back, because a slot stays taken until SenderEnded or SpawnFailed is called.
 */
#include "test_server/sender_schedule.h"

#include <algorithm>

// Makes the slot fresh for `order`. A 10 s stream started at 0 with a margin of 5 s is due at 10 s
// and killed at 15 s; a margin set later leaves that killAt as it is.
void SenderSchedule::Start(Slot& slot, const StreamOrder& order, Clock::time_point now) {
  slot.running = order;
  slot.next.reset();
  slot.ending = false;
  slot.killed = false;
  slot.ends = now + std::chrono::seconds(order.seconds);
  slot.killAt = slot.ends + margin_;
}

// Asks a sender for its end at most once. The kill time can come closer but is not put off: with
// killAt at 15 s and a grace of 2 s, asking at 1 s gives 3 s, while asking at 14 s leaves 15 s.
void SenderSchedule::End(const IpAddress& client, Slot& slot, Clock::time_point now,
                         Actions& actions) {
  if (slot.ending || slot.killed) return;
  slot.ending = true;
  slot.killAt = std::min(slot.killAt, now + grace_);
  actions.push_back({ScheduleAction::kTerminate, client, {}});
}

SenderSchedule::Actions SenderSchedule::Test(const IpAddress& client, const StreamOrder& order,
                                             Clock::time_point now) {
  Actions actions;
  if (draining_) return actions;
  if (probing_.erase(client)) actions.push_back({ScheduleAction::kStopProbe, client, {}});
  auto found = slots_.find(client);
  if (found == slots_.end()) {
    Start(slots_[client], order, now);
    actions.push_back({ScheduleAction::kSpawn, client, order});
    return actions;
  }
  // The new stream follows once the old one is gone, so the two never run
  // at once; a later test replaces a waiting one.
  Slot& slot = found->second;
  slot.next = order;
  // The latest trigger wins: a test takes back the probes that an earlier kill asked for.
  slot.probeAfterEnd = false;
  End(client, slot, now, actions);
  return actions;
}

SenderSchedule::Actions SenderSchedule::Kill(const IpAddress& client, Clock::time_point now) {
  Actions actions;
  if (draining_) return actions;
  if (probing_.erase(client)) actions.push_back({ScheduleAction::kStopProbe, client, {}});
  auto found = slots_.find(client);
  if (found == slots_.end()) {
    probing_.insert(client);
    actions.push_back({ScheduleAction::kStartProbe, client, {}});
    return actions;
  }
  // The probes go once the sender has ended: the stream would otherwise
  // pass for the port being open.
  Slot& slot = found->second;
  slot.next.reset();
  slot.probeAfterEnd = true;
  End(client, slot, now, actions);
  return actions;
}

SenderSchedule::Actions SenderSchedule::SenderEnded(const IpAddress& client,
                                                    Clock::time_point now) {
  Actions actions;
  auto found = slots_.find(client);
  if (found == slots_.end()) return actions;
  Slot& slot = found->second;
  if (slot.next && !draining_) {
    // A copy, because Start takes its order by reference and resets slot.next, which would destroy
    // it halfway.
    const StreamOrder next = *slot.next;
    Start(slot, next, now);
    actions.push_back({ScheduleAction::kSpawn, client, next});
    return actions;
  }
  // Read before the erase, which destroys the slot.
  const bool probe = slot.probeAfterEnd && !draining_;
  slots_.erase(found);
  if (probe) {
    probing_.insert(client);
    actions.push_back({ScheduleAction::kStartProbe, client, {}});
  }
  return actions;
}

void SenderSchedule::SpawnFailed(const IpAddress& client) { slots_.erase(client); }

SenderSchedule::Actions SenderSchedule::Tick(Clock::time_point now) {
  Actions actions;
  for (auto& [client, slot] : slots_) {
    if (slot.killed || now < slot.killAt) continue;
    // From here Tick and NextDeadline pass the slot over; otherwise its old deadline would fire
    // again and again until the sender is reaped.
    slot.killed = true;
    ScheduleAction kill{ScheduleAction::kKill, client, {}};
    kill.overdue = !slot.ending;
    actions.push_back(kill);
  }
  return actions;
}

SenderSchedule::Actions SenderSchedule::Drain(Clock::time_point now) {
  Actions actions;
  draining_ = true;
  for (auto& [client, slot] : slots_) {
    slot.next.reset();
    slot.probeAfterEnd = false;
    End(client, slot, now, actions);
  }
  for (const IpAddress& client : probing_) {
    actions.push_back({ScheduleAction::kStopProbe, client, {}});
  }
  probing_.clear();
  return actions;
}

std::optional<SenderSchedule::Clock::time_point> SenderSchedule::NextDeadline() const {
  std::optional<Clock::time_point> soonest;
  for (const auto& [client, slot] : slots_) {
    if (!slot.killed && (!soonest || slot.killAt < *soonest)) soonest = slot.killAt;
  }
  return soonest;
}

SenderLoad SenderSchedule::Load() const {
  SenderLoad load;
  for (const auto& [client, slot] : slots_) {
    ++load.streams;
    load.bitsPerSecond += (slot.next ? slot.next->rate : slot.running.rate).bitsPerSecond;
  }
  return load;
}

std::optional<uint64_t> SenderSchedule::ClientRate(const IpAddress& client) const {
  auto found = slots_.find(client);
  if (found == slots_.end()) return std::nullopt;
  const Slot& slot = found->second;
  return (slot.next ? slot.next->rate : slot.running.rate).bitsPerSecond;
}

uint32_t SenderSchedule::SecondsUntilASlotFrees(Clock::time_point now) const {
  int64_t soonest = 30;
  bool any = false;
  for (const auto& [client, slot] : slots_) {
    // A replaced sender's slot stays taken for its successor's time.
    const Clock::time_point ends =
        slot.next ? now + std::chrono::seconds(slot.next->seconds) : slot.ends;
    // Rounded up, so 5.2 s left counts as 6. A stream past its time gives 0 or less, which the
    // clamp below raises to 1.
    const int64_t left = std::chrono::ceil<std::chrono::seconds>(ends - now).count();
    soonest = any ? std::min(soonest, left) : left;
    any = true;
  }
  return static_cast<uint32_t>(std::clamp<int64_t>(soonest, 1, 3600));
}
