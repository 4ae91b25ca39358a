/*
 * Drives the state machine with made-up times, so no test sleeps or starts a process. The first
 * test replays tables of steps against a new schedule each and compares the actions of every step,
 * then the streams left at the end. The second checks the queries: load, next deadline, a client's
 * rate and the seconds until a slot frees. Both use a grace of 2 s and a margin of 5 s, from which
 * the expected kill times follow.
 */
#include "test_server/sender_schedule.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// Lets gtest print an action readably when a comparison fails. It stands outside the unnamed
// namespace because gtest finds it by argument lookup in the namespace of ScheduleAction.
void PrintTo(const ScheduleAction& action, std::ostream* out) {
  // Indexed by the kind's value, so the names must keep the order of ScheduleAction::Kind.
  static const char* const kNames[] = {"spawn", "terminate", "kill", "start_probe", "stop_probe"};
  *out << kNames[action.kind] << " " << FormatIpAddress(action.client);
  if (action.kind == ScheduleAction::kSpawn) *out << " t=" << action.order.seconds;
  if (action.overdue) *out << " overdue";
}

namespace {

using namespace std::chrono_literals;
using Clock = SenderSchedule::Clock;
using A = ScheduleAction;

enum Event { kTest, kKillTrigger, kEnded, kTick, kDrain, kProbeEnded };

// One event and the exact list of actions it must bring, in order. For kTick and kDrain the client
// is not read, so the tables leave it empty.
struct Step {
  Clock::duration at;  // from the sequence's start
  Event event;
  const char* client;
  uint32_t seconds;  // kTest: the stream's time
  std::vector<ScheduleAction> expected;
};

// Dereferences the result unchecked: the text must be a valid address.
IpAddress Client(const char* text) { return *ParseIpAddress(text); }

// Every table stream has the same rate, so only the seconds tell one order from another.
StreamOrder Order(uint32_t seconds) { return StreamOrder{seconds, {"1M", 1000000}, "KELM-FTTX"}; }

// An expected action. The order is filled in for a spawn only, as the schedule leaves it empty in
// the other kinds and the comparison looks at its seconds and rate.
A Act(A::Kind kind, const char* client, uint32_t seconds = 0, bool overdue = false) {
  A action{kind, Client(client), {}};
  if (kind == A::kSpawn) action.order = Order(seconds);
  action.overdue = overdue;
  return action;
}

constexpr const char* kA = "203.0.113.2";
constexpr const char* kB = "203.0.113.3";
constexpr const char* kC = "203.0.113.4";

// TERM to KILL: 2 s; past a stream's time: 5 s.
TEST(SenderSchedule, Sequences) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t streamsAfter;
  };
  // In the case of the ignored TERM, the replaced sender is asked at 1 s and killed at 3 s. Its
  // successor starts at 3.1 s, not when it was ordered, so its 20 s and the margin end at 28.1 s.
  // In the drain case kB was already asked to end at 0 s, so the drain names only kA.
  const Case cases[] = {
      {"test, test again, kill during the replacement: the probes follow, no stream",
       {{0s, kTest, kA, 10, {Act(A::kSpawn, kA, 10)}},
        {1s, kTest, kA, 20, {Act(A::kTerminate, kA)}},
        {1500ms, kKillTrigger, kA, 0, {}},
        {1600ms, kEnded, kA, 0, {Act(A::kStartProbe, kA)}}},
       0},
      {"a replacement starts once the old sender has ended",
       {{0s, kTest, kA, 10, {Act(A::kSpawn, kA, 10)}},
        {1s, kTest, kA, 20, {Act(A::kTerminate, kA)}},
        {1100ms, kTest, kA, 30, {}},
        {1200ms, kEnded, kA, 0, {Act(A::kSpawn, kA, 30)}}},
       1},
      {"sender ignores TERM: KILL after the grace, probes after its end",
       {{0s, kTest, kA, 10, {Act(A::kSpawn, kA, 10)}},
        {1s, kKillTrigger, kA, 0, {Act(A::kTerminate, kA)}},
        {2900ms, kTick, "", 0, {}},
        {3s, kTick, "", 0, {Act(A::kKill, kA)}},
        {4s, kTick, "", 0, {}},
        {4100ms, kEnded, kA, 0, {Act(A::kStartProbe, kA)}}},
       0},
      {"sender never ends: killed at its time and the margin, unasked",
       {{0s, kTest, kA, 2, {Act(A::kSpawn, kA, 2)}},
        {6900ms, kTick, "", 0, {}},
        {7s, kTick, "", 0, {Act(A::kKill, kA, 0, true)}},
        {7100ms, kEnded, kA, 0, {}}},
       0},
      {"a replaced sender that ignores TERM: killed, then the successor has its own time",
       {{0s, kTest, kA, 10, {Act(A::kSpawn, kA, 10)}},
        {1s, kTest, kA, 20, {Act(A::kTerminate, kA)}},
        {3s, kTick, "", 0, {Act(A::kKill, kA)}},
        {3100ms, kEnded, kA, 0, {Act(A::kSpawn, kA, 20)}},
        {28s, kTick, "", 0, {}},
        {28100ms, kTick, "", 0, {Act(A::kKill, kA, 0, true)}}},
       1},
      {"kill without a sender probes at once; a second kill or a test ends the burst",
       {{0s, kKillTrigger, kA, 0, {Act(A::kStartProbe, kA)}},
        {1s, kKillTrigger, kA, 0, {Act(A::kStopProbe, kA), Act(A::kStartProbe, kA)}},
        {2s, kTest, kA, 5, {Act(A::kStopProbe, kA), Act(A::kSpawn, kA, 5)}},
        {3s, kProbeEnded, kA, 0, {}},
        {4s, kKillTrigger, kA, 0, {Act(A::kTerminate, kA)}}},
       1},
      {"a burst that ended by itself is not stopped again",
       {{0s, kKillTrigger, kA, 0, {Act(A::kStartProbe, kA)}},
        {1s, kProbeEnded, kA, 0, {}},
        {2s, kTest, kA, 5, {Act(A::kSpawn, kA, 5)}}},
       1},
      {"one client's kill leaves another's sender alone",
       {{0s, kTest, kA, 10, {Act(A::kSpawn, kA, 10)}},
        {0s, kTest, kB, 10, {Act(A::kSpawn, kB, 10)}},
        {1s, kKillTrigger, kA, 0, {Act(A::kTerminate, kA)}},
        {1100ms, kEnded, kA, 0, {Act(A::kStartProbe, kA)}}},
       1},
      {"drain: every sender ends, bursts stop, nothing new starts",
       {{0s, kTest, kA, 10, {Act(A::kSpawn, kA, 10)}},
        {0s, kTest, kB, 10, {Act(A::kSpawn, kB, 10)}},
        {0s, kTest, kB, 20, {Act(A::kTerminate, kB)}},
        {0s, kKillTrigger, kC, 0, {Act(A::kStartProbe, kC)}},
        {1s, kDrain, "", 0, {Act(A::kTerminate, kA), Act(A::kStopProbe, kC)}},
        {1100ms, kTest, kC, 5, {}},
        {1200ms, kKillTrigger, kC, 0, {}},
        {1300ms, kEnded, kB, 0, {}},
        {2900ms, kTick, "", 0, {}},
        {3s, kTick, "", 0, {Act(A::kKill, kA)}},
        {3100ms, kEnded, kA, 0, {}}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SenderSchedule schedule(2s, 5s);
    // The clock's epoch serves as zero; only differences between times matter.
    const Clock::time_point start{};
    for (const Step& step : c.steps) {
      const Clock::time_point now = start + step.at;
      SenderSchedule::Actions got;
      switch (step.event) {
        case kTest:
          got = schedule.Test(Client(step.client), Order(step.seconds), now);
          break;
        case kKillTrigger:
          got = schedule.Kill(Client(step.client), now);
          break;
        case kEnded:
          got = schedule.SenderEnded(Client(step.client), now);
          break;
        case kTick:
          got = schedule.Tick(now);
          break;
        case kDrain:
          got = schedule.Drain(now);
          break;
        case kProbeEnded:
          // Gives no actions, so `got` stays empty and the step expects an empty list.
          schedule.ProbeEnded(Client(step.client));
          break;
      }
      EXPECT_EQ(got, step.expected)
          << "at " << std::chrono::duration<double>(step.at).count() << " s";
    }
    // Clients whose probe burst still runs do not count here: load and idleness look at senders
    // alone.
    EXPECT_EQ(schedule.Load().streams, c.streamsAfter);
    EXPECT_EQ(schedule.Idle(), c.streamsAfter == 0);
  }
}

TEST(SenderSchedule, LoadDeadlinesAndRetryAfter) {
  SenderSchedule schedule(2s, 5s);
  const Clock::time_point start{};
  EXPECT_FALSE(schedule.NextDeadline().has_value());
  EXPECT_EQ(schedule.SecondsUntilASlotFrees(start), 30u);
  schedule.Test(Client(kA), Order(10), start);
  StreamOrder faster = Order(20);
  faster.rate = {"5M", 5000000};
  schedule.Test(Client(kB), Order(60), start);
  EXPECT_EQ(schedule.Load().bitsPerSecond, 2000000u);
  // kA is due at 10 s and killed at 15 s, before kB at 65 s.
  EXPECT_EQ(schedule.NextDeadline(), start + 15s);
  // At 4 s kA has 6 s left and kB 56 s; the smaller one counts.
  EXPECT_EQ(schedule.SecondsUntilASlotFrees(start + 4s), 6u);
  // A replaced sender holds its successor's rate, and TERM brings its
  // KILL forward.
  schedule.Test(Client(kA), faster, start + 1s);
  // 5000000 for the waiting stream of kA and 1000000 for kB; the old stream of kA is no longer
  // counted although it still runs.
  EXPECT_EQ(schedule.Load().bitsPerSecond, 6000000u);
  EXPECT_EQ(schedule.ClientRate(Client(kA)), 5000000u);
  // Asked at 1 s with a grace of 2 s, so 3 s instead of 15 s.
  EXPECT_EQ(schedule.NextDeadline(), start + 3s);
  EXPECT_FALSE(schedule.ClientRate(Client(kC)).has_value());
  // Only the slot of kB goes; kA keeps its own.
  schedule.SpawnFailed(Client(kB));
  EXPECT_EQ(schedule.Load().streams, 1u);
}

}  // namespace
