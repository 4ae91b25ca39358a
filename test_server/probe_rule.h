// When the probe datagrams of a burst go and when the burst ends, without
// the I/O: events in (the burst starts, a port-unreachable comes back, a
// time asked for has come, a trigger stops it), a step out (send a probe
// now, wake at a time, or end with a reason).
//
// The customer's port is judged by the ICMP port-unreachables its probes
// draw, but silence is not delivery: Linux answers one host about once a
// second after a burst of six (net.ipv4.icmp_ratelimit), other systems
// limit them too and many firewalls drop them. So:
//  - While probes draw refusals they go one every `kPaced` (1.1 s), slower
//    than Linux's limit, so each probe to a closed port draws one and the
//    port is reached within about a second of opening.
//  - Once the caller has answered, a probe that draws none within the
//    judge time got in: quick probes follow at once. The first of them
//    that is refused ends the burst ("closed": the controller read a probe
//    and let the port go, and the relay's iperf comes next). When several
//    in a row get in, something holds the port open ("open").
//  - A caller that has never answered (ICMP filtered) cannot be judged: it
//    gets a pair of probes (the second `kTwin` after the first) every
//    `kSilent` (4.5 s) until the window ends or its test trigger or next
//    kill arrives. The gap from a pair's second probe to the next pair
//    (4.2 s) is shorter than the handshake's 5 s of listening, and the pair
//    after the probe the handshake took comes after the controller's 1.5 s
//    and 1 s waits, when the test trigger has normally stopped the burst:
//    a probe that reached the relay's iperf would show as a connection of
//    its own all test long.
// The judge time follows the slowest refusal seen (twice its delay), so a
// distant caller's late refusal is not taken for delivery. The window ends
// the burst on time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

struct ProbeCounts {
  int sent = 0;
  int refused = 0;    // port-unreachables that came back
  int delivered = 0;  // probes that drew none within the judge time
};

class ProbeRule {
 public:
  using Clock = std::chrono::steady_clock;
  using Milliseconds = std::chrono::milliseconds;

  static constexpr Milliseconds kQuick{100};    // least judge time; quick probes' spacing
  static constexpr Milliseconds kPaced{1100};   // spacing while probes draw refusals
  static constexpr Milliseconds kSilent{4500};  // spacing of a silent caller's pairs
  static constexpr Milliseconds kTwin{300};     // from the first of a pair to the second
  static constexpr Milliseconds kLongestJudge{1000};
  static constexpr int kQuickProbes = 5;  // after a delivered one, before "open"

  struct Step {
    bool send = false;           // send one probe now (the rule has counted it)
    Clock::time_point wakeAt{};  // call Wake then, unless ended
    std::string_view end;        // not empty: the burst is over, for this reason
  };

  ProbeRule(Clock::time_point now, Milliseconds window);

  /// The first probe, at once.
  Step Start(Clock::time_point now);
  /// A port-unreachable came back for the latest probe.
  Step Refused(Clock::time_point now);
  /// The time of the last step's `wakeAt` has come (or passed).
  Step Wake(Clock::time_point now);
  /// The burst is stopped from outside ("replaced", "stopped", "failed").
  Step Stop(std::string_view end);

  const ProbeCounts& counts() const { return counts_; }
  /// Whether the caller drew any port-unreachable.
  bool answered() const { return counts_.refused > 0; }
  bool ended() const { return !end_.empty(); }
  std::string_view end() const { return end_; }
  Milliseconds judge() const { return judge_; }

 private:
  Step Send(Clock::time_point now, bool twin = false);
  Step WaitUntil(Clock::time_point at) const { return {false, at, {}}; }
  Step End(std::string_view end);

  Clock::time_point start_;
  Milliseconds window_;
  Milliseconds judge_ = kQuick;
  Clock::time_point lastSend_{};
  Clock::time_point pairStart_{};  // the latest probe that was not a silent caller's twin
  bool latestIsTwin_ = false;
  bool twinDue_ = false;
  bool judged_ = true;  // the latest probe has been judged
  bool latestRefused_ = false;
  int quickProbes_ = -1;  // quick probes sent after a delivered one; -1: paced
  Clock::time_point nextSend_{};
  std::string_view end_;
  ProbeCounts counts_;
};
