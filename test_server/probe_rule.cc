#include "test_server/probe_rule.h"

#include <algorithm>

ProbeRule::ProbeRule(Clock::time_point now, Milliseconds window) : start_(now), window_(window) {}

ProbeRule::Step ProbeRule::Start(Clock::time_point now) { return Send(now); }

ProbeRule::Step ProbeRule::Send(Clock::time_point now, bool twin) {
  if (!twin) pairStart_ = now;
  latestIsTwin_ = twin;
  twinDue_ = false;
  ++counts_.sent;
  lastSend_ = now;
  judged_ = false;
  latestRefused_ = false;
  return {true, now + judge_, {}};
}

ProbeRule::Step ProbeRule::End(std::string_view end) {
  if (end_.empty()) end_ = end;
  return {false, {}, end_};
}

ProbeRule::Step ProbeRule::Stop(std::string_view end) { return End(end); }

ProbeRule::Step ProbeRule::Refused(Clock::time_point now) {
  if (ended()) return End(end_);
  ++counts_.refused;
  if (counts_.sent == 0) return WaitUntil(now);
  // A slow answer stretches the judge time, so the next one is not taken
  // for a delivery.
  const auto delay = std::chrono::duration_cast<Milliseconds>(now - lastSend_);
  judge_ = std::clamp(std::max(judge_, 2 * delay), kQuick, kLongestJudge);
  if (quickProbes_ >= 0) return End("closed");
  if (judged_ && !latestRefused_) {
    // Its refusal came after the judge time: not delivered after all.
    --counts_.delivered;
  }
  latestRefused_ = true;
  judged_ = true;
  // A twin's refusal may mean the port took the probe before it and closed
  // again: the next one waits as long as after a silent pair.
  nextSend_ = latestIsTwin_ ? pairStart_ + kSilent : lastSend_ + kPaced;
  twinDue_ = false;
  return WaitUntil(nextSend_);
}

ProbeRule::Step ProbeRule::Wake(Clock::time_point now) {
  if (ended()) return End(end_);
  const Clock::time_point windowEnd = start_ + window_;
  if (!judged_) {
    if (now < lastSend_ + judge_) return WaitUntil(lastSend_ + judge_);
    judged_ = true;
    ++counts_.delivered;
    if (answered()) {
      // The port took it where it refused earlier ones: follow at once, so
      // its closing shows before the next program takes the port.
      quickProbes_ = std::max(quickProbes_, 0);
      if (quickProbes_ == kQuickProbes) return End("open");
      ++quickProbes_;
      return now >= windowEnd ? End("time_limit") : Send(now);
    }
    // A silent caller's probes go in pairs, so one lost on the way does
    // not cost the handshake its probe.
    twinDue_ = !latestIsTwin_;
    nextSend_ = pairStart_ + (twinDue_ ? kTwin : kSilent);
  }
  if (now >= windowEnd) return End("time_limit");
  if (now < nextSend_) return WaitUntil(std::min(nextSend_, windowEnd));
  return Send(now, twinDue_);
}
