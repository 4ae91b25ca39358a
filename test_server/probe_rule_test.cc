/*
 * Checks the probe timing rule with made-up times, so no socket or real clock takes part. One test
 * feeds hand-written events to a rule and compares the steps it returns. The others run Simulate,
 * where a modelled customer answers the rule: a sent probe may queue a refusal or fix the time of
 * a stop, and the loop hands the earliest pending event back to the rule until a step carries an
 * end. Their assertions look at the collected Outcome, not at single steps.
 */
#include "test_server/probe_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
using Clock = ProbeRule::Clock;

// An hour after the clock's epoch, so no test time equals the default time_point an ending step
// carries in `wakeAt`; MsOf would show that default as -3600000.
const Clock::time_point kStart{std::chrono::hours(1)};
Clock::time_point At(int64_t ms) { return kStart + Ms(ms); }
int64_t MsOf(Clock::time_point t) { return std::chrono::duration_cast<Ms>(t - kStart).count(); }

// Event sequences and the steps they must give.
TEST(ProbeRule, StepsForEventSequences) {
  {
    // The probe of 1100 draws no refusal by 1200 and the caller has answered before, so it counts
    // as delivered and quick probes begin. From then on any refusal ends the burst. The one at
    // 1201 belongs to the quick probe, so the delivered count stays 1.
    SCOPED_TRACE("a closed port that opens, takes a probe and closes again");
    ProbeRule rule(At(0), Ms(12000));
    ProbeRule::Step step = rule.Start(At(0));
    EXPECT_TRUE(step.send);
    EXPECT_EQ(MsOf(step.wakeAt), 100);
    step = rule.Refused(At(2));
    EXPECT_FALSE(step.send);
    EXPECT_EQ(MsOf(step.wakeAt), 1100) << "paced to Linux's limit";
    step = rule.Wake(At(1100));
    EXPECT_TRUE(step.send);
    step = rule.Wake(At(1200));
    EXPECT_TRUE(step.send) << "taken: a quick probe follows at once";
    step = rule.Refused(At(1201));
    EXPECT_EQ(step.end, "closed");
    EXPECT_EQ(rule.counts().sent, 3);
    EXPECT_EQ(rule.counts().refused, 2);
    EXPECT_EQ(rule.counts().delivered, 1);
  }
  {
    SCOPED_TRACE("a caller that never answers gets pairs at the silent rate to the window's end");
    ProbeRule rule(At(0), Ms(8000));
    EXPECT_TRUE(rule.Start(At(0)).send);
    // An unanswered probe counts as delivered here too, but while `answered()` is false that only
    // schedules the next one: the twin at 0 + 300, then the next pair at 0 + 4500, both measured
    // from the pair's first probe.
    ProbeRule::Step step = rule.Wake(At(100));
    EXPECT_FALSE(step.send) << "no quick probe: silence says nothing";
    EXPECT_EQ(MsOf(step.wakeAt), 300);
    EXPECT_TRUE(rule.Wake(At(300)).send) << "its twin";
    EXPECT_EQ(MsOf(rule.Wake(At(400)).wakeAt), 4500);
    EXPECT_TRUE(rule.Wake(At(4500)).send);
    EXPECT_EQ(MsOf(rule.Wake(At(4600)).wakeAt), 4800);
    EXPECT_TRUE(rule.Wake(At(4800)).send);
    EXPECT_EQ(MsOf(rule.Wake(At(4900)).wakeAt), 8000) << "the window ends first";
    EXPECT_EQ(rule.Wake(At(8000)).end, "time_limit");
    EXPECT_FALSE(rule.answered());
    EXPECT_EQ(rule.counts().sent, 4);
  }
  {
    SCOPED_TRACE("a refused twin: the port may have taken the probe before it");
    ProbeRule rule(At(0), Ms(12000));
    rule.Start(At(0));
    rule.Wake(At(100));
    EXPECT_TRUE(rule.Wake(At(300)).send);
    // Pacing from the twin would give 300 + 1100 = 1400; a refused twin is timed from its pair's
    // first probe instead, 0 + 4500. The probe at 4500 is no twin, so its refusal gives 4500 +
    // 1100.
    EXPECT_EQ(MsOf(rule.Refused(At(301)).wakeAt), 4500) << "not paced at once";
    EXPECT_TRUE(rule.Wake(At(4500)).send);
    EXPECT_EQ(MsOf(rule.Refused(At(4501)).wakeAt), 5600) << "paced from now on";
  }
  {
    SCOPED_TRACE("a refusal after the judge time was no delivery, and stretches the judge time");
    ProbeRule rule(At(0), Ms(12000));
    rule.Start(At(0));
    EXPECT_EQ(MsOf(rule.Wake(At(100)).wakeAt), 300);
    EXPECT_EQ(rule.counts().delivered, 1);
    // The wake at 100 had counted this probe as delivered, so the late refusal takes that back and
    // cancels the twin due at 300. Its delay of 180 doubles to a judge time of 360, which puts the
    // next verdict at 1100 + 360.
    EXPECT_EQ(MsOf(rule.Refused(At(180)).wakeAt), 1100) << "paced from now on, no twin";
    EXPECT_EQ(rule.counts().delivered, 0);
    EXPECT_EQ(rule.judge(), Ms(360));
    ProbeRule::Step step = rule.Wake(At(1100));
    EXPECT_TRUE(step.send);
    EXPECT_EQ(MsOf(step.wakeAt), 1460);
    EXPECT_EQ(MsOf(rule.Wake(At(1300)).wakeAt), 1460) << "woken early: judged later";
  }
  {
    SCOPED_TRACE("a port that keeps taking probes is left alone");
    ProbeRule rule(At(0), Ms(12000));
    rule.Start(At(0));
    rule.Refused(At(1));
    rule.Wake(At(1100));
    int64_t now = 1200;
    ProbeRule::Step step = rule.Wake(At(now));
    // The wake at 1200 sent the first quick probe. The wakes at 1300 to 1600 each find the latest
    // one taken and send another; the fifth pass, at 1700, finds all five taken and ends the
    // burst.
    for (int quick = 0; quick < ProbeRule::kQuickProbes; ++quick) {
      ASSERT_TRUE(step.send) << quick;
      now += 100;
      step = rule.Wake(At(now));
    }
    EXPECT_EQ(step.end, "open");
    EXPECT_EQ(rule.counts().sent, 2 + ProbeRule::kQuickProbes);
  }
  {
    SCOPED_TRACE("a trigger stops it; later events change nothing");
    ProbeRule rule(At(0), Ms(12000));
    rule.Start(At(0));
    EXPECT_EQ(rule.Stop("replaced").end, "replaced");
    // The first reason sticks, because `End` stores one only while none is set, and Refused and
    // Wake return before they touch the counts.
    EXPECT_EQ(rule.Refused(At(5)).end, "replaced");
    EXPECT_EQ(rule.Wake(At(100)).end, "replaced");
    EXPECT_EQ(rule.Stop("stopped").end, "replaced");
    EXPECT_EQ(rule.counts().sent, 1);
  }
}

// The customer's side as a model: the controller's handshake opens UDP
// 5001 at `opensAt` after the kill trigger and polls it every 100 ms for
// 5 s, taking the first probe at the next poll; the relay's iperf takes the
// port 1500 ms after the handshake let it go, and the test trigger reaches
// the server 1000 ms after that. A closed port answers with an ICMP
// port-unreachable as the customer's kernel allows.
enum class Icmp { kUnlimited, kLinuxDefault, kDropped };

struct Customer {
  const char* name;
  Icmp icmp;
  int64_t opensAt;  // -1: never
  int64_t roundTrip = 2;
  int64_t tokensAtStart = 6000;  // Linux: 6 answers in a burst, then one a second
  int64_t readLag = 0;           // a slow PC takes the datagram later than its poll
  int lostProbe = -1;            // this probe (from 0) is lost on the way
};

struct Outcome {
  bool handshakeOk = false;
  int64_t okAfterOpening = -1;
  int phantoms = 0;  // probes that reached the relay's iperf
  std::string end;
  int64_t endedAt = 0;
  ProbeCounts counts;
};

Outcome Simulate(const Customer& customer, int64_t window = 12000) {
  ProbeRule rule(At(0), Ms(window));
  Outcome outcome;
  std::vector<int64_t> refusals;  // arrival times at the server
  std::optional<int64_t> closesAt, iperfAt, triggerAt;
  int64_t tokens = customer.tokensAtStart, lastAnswer = 0;
  const int64_t oneWay = customer.roundTrip / 2;

  int sentSoFar = 0;
  // Settles a probe's fate when it is sent, using its future arrival time. This works because the
  // one-way trip is constant: probes arrive in sending order, so `closesAt` and `tokens` can
  // change at once.
  auto probeArrives = [&](int64_t at) {
    if (sentSoFar++ == customer.lostProbe) return;
    const bool listening = customer.opensAt >= 0 && at >= customer.opensAt &&
                           at < customer.opensAt + 5000 && (!closesAt || at < *closesAt);
    if (listening) {
      if (!closesAt) {
        // Rounds the arrival up to the next poll: with the port open from 800, a probe arriving at
        // 1101 gives 800 + (301 + 99) / 100 * 100 = 1200. One that arrives exactly on a poll is
        // taken by it.
        const int64_t poll = customer.opensAt + (at - customer.opensAt + 99) / 100 * 100;
        outcome.handshakeOk = true;
        outcome.okAfterOpening = poll - customer.opensAt;
        closesAt = poll + customer.readLag;
        iperfAt = *closesAt + 1500;
        triggerAt = *iperfAt + 1000;
      }
      return;
    }
    if (iperfAt && at >= *iperfAt) {
      ++outcome.phantoms;
      return;
    }
    bool answer = customer.icmp == Icmp::kUnlimited;
    if (customer.icmp == Icmp::kLinuxDefault) {
      // One token per ms, 1000 per answer, at most 6000 saved. Time is credited even when no
      // answer goes out: starting from 0, probes arriving at 1 and 301 draw nothing, while one at
      // 4801 is answered.
      tokens = std::min<int64_t>(tokens + (at - lastAnswer), 6000);
      lastAnswer = at;
      answer = tokens >= 1000;
      if (answer) tokens -= 1000;
    }
    if (answer) refusals.push_back(at + oneWay);
  };
  auto apply = [&](const ProbeRule::Step& step, int64_t now) -> std::optional<int64_t> {
    if (!step.end.empty()) {
      outcome.end = std::string(step.end);
      outcome.endedAt = now;
      return std::nullopt;
    }
    if (step.send) probeArrives(now + oneWay);
    return MsOf(step.wakeAt);
  };

  std::optional<int64_t> wake = apply(rule.Start(At(0)), 0);
  for (int events = 0; wake && events < 1000; ++events) {
    std::sort(refusals.begin(), refusals.end());
    const int64_t refusal = refusals.empty() ? INT64_MAX : refusals.front();
    const int64_t trigger = triggerAt.value_or(INT64_MAX);
    // On a tie the trigger goes first, then the refusal, then the wake. For the caller 300 ms
    // away, the first refusal arrives at 300, just when the twin is due, and cancels it before it
    // is sent.
    const int64_t now = std::min({*wake, refusal, trigger});
    if (now == trigger) {
      wake = apply(rule.Stop("replaced"), now);
    } else if (now == refusal) {
      refusals.erase(refusals.begin());
      wake = apply(rule.Refused(At(now)), now);
    } else {
      wake = apply(rule.Wake(At(now)), now);
    }
  }
  outcome.counts = rule.counts();
  return outcome;
}

struct Row {
  Customer customer;
  bool ok;
  int64_t okWithin;  // ms after the port opened
  int mostPhantoms;
  const char* end;  // empty: any
  int mostSent;
};

TEST(ProbeRule, CustomersOfEveryKind) {
  // The `okWithin` limits follow the probe spacing: 1100 ms between paced probes plus the wait for
  // a poll fits in 1300, and the 4200 ms from a twin to the next pair plus that wait fits in 4300.
  const Row rows[] = {
      {{"ICMP unlimited", Icmp::kUnlimited, 800}, true, 1300, 0, "closed", 4},
      {{"Linux's default limit", Icmp::kLinuxDefault, 800}, true, 1300, 0, "closed", 4},
      {{"Linux's limit, opened right after the kill's answer", Icmp::kLinuxDefault, 30},
       true,
       1300,
       0,
       "closed",
       4},
      {{"a slow PC: its queries take 3 s longer", Icmp::kLinuxDefault, 3800},
       true,
       1300,
       0,
       "closed",
       7},
      {{"a slow PC that takes the probe 300 ms after its poll", Icmp::kLinuxDefault, 800, 2, 6000,
        300},
       true,
       1300,
       0,
       "closed",
       7},
      {{"a distant caller, 300 ms away", Icmp::kLinuxDefault, 2000, 300},
       true,
       1600,
       0,
       "closed",
       6},
      // Answers spent just before the burst: the first probe draws none,
      // so the next waits as for a silent caller.
      {{"the limit spent before the burst", Icmp::kLinuxDefault, 800, 2, 0}, true, 4300, 0, "", 5},
      // Silence says nothing: the burst goes on until the test trigger,
      // which comes before the probe after the one the handshake took.
      {{"port-unreachables dropped", Icmp::kDropped, 800}, true, 4300, 0, "replaced", 4},
      {{"port-unreachables dropped, a slow PC", Icmp::kDropped, 3800},
       true,
       4300,
       0,
       "replaced",
       6},
      {{"port-unreachables dropped, a lost probe", Icmp::kDropped, 800, 2, 6000, 0, 2},
       true,
       4300,
       0,
       "replaced",
       4},
      {{"a port that never opens", Icmp::kLinuxDefault, -1}, false, 0, 0, "time_limit", 12},
      {{"a port that never opens, ICMP dropped", Icmp::kDropped, -1},
       false,
       0,
       0,
       "time_limit",
       12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.customer.name);
    const Outcome outcome = Simulate(row.customer);
    EXPECT_EQ(outcome.handshakeOk, row.ok);
    if (row.ok) {
      EXPECT_LE(outcome.okAfterOpening, row.okWithin);
    }
    EXPECT_LE(outcome.phantoms, row.mostPhantoms);
    if (*row.end) {
      EXPECT_EQ(outcome.end, row.end);
    }
    EXPECT_LE(outcome.counts.sent, row.mostSent);
    EXPECT_LE(outcome.endedAt, 12000 + ProbeRule::kLongestJudge.count());
  }
}

TEST(ProbeRule, TheWindowBoundsEveryBurst) {
  for (int64_t window : {1000, 5000, 12000, 60000}) {
    for (Icmp icmp : {Icmp::kUnlimited, Icmp::kLinuxDefault, Icmp::kDropped}) {
      const Outcome outcome = Simulate({"never opens", icmp, -1}, window);
      EXPECT_EQ(outcome.end, "time_limit") << window;
      EXPECT_GE(outcome.endedAt, window);
      // The end may fall after the window, since the wake that follows a refusal is not capped to
      // it. With a window of 5000 and every probe refused, the last goes at 4400 and the wake at
      // 5500 ends the burst.
      EXPECT_LE(outcome.endedAt, window + ProbeRule::kLongestJudge.count());
      // The 2 covers the probe at time 0 and a silent caller's twin: a window of 1000 divides to
      // 0, yet probes go at 0 and 300 when refusals are dropped.
      EXPECT_LE(outcome.counts.sent, window / ProbeRule::kPaced.count() + 2);
    }
  }
}

}  // namespace
