/*
 * Requests are counted in one fixed window per address. Allow starts, fills and marks a window,
 * and Refusing only reads it. Ended windows are dropped in sweeps made from Allow.
 */
#include "test_server/client_limits.h"

namespace {
constexpr std::chrono::seconds kWindow(60);
}

bool RequestRateLimit::Allow(const IpAddress& address, Clock::time_point now, uint32_t perMinute,
                             uint32_t& retryAfterSeconds) {
  // Sweeps before the entry is looked up, so no erase can invalidate the reference below.
  if (windows_.size() >= forgetAt_) ForgetEnded(now);
  Window& window = windows_[address];
  // The new Window clears told as well, so Refusing is false until Allow refuses again.
  if (window.requests == 0 || now - window.start >= kWindow) window = Window{now, 0};
  if (window.requests < perMinute) {
    ++window.requests;
    return true;
  }
  // Rounds up: 59.2 seconds into a window, 0.8 remain and the answer is 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(window.start + kWindow - now);
  retryAfterSeconds = static_cast<uint32_t>(std::max<int64_t>(1, left.count()));
  window.told = true;
  return false;
}

bool RequestRateLimit::Refusing(const IpAddress& address, Clock::time_point now,
                                uint32_t perMinute) const {
  auto found = windows_.find(address);
  if (found == windows_.end()) return false;
  const Window& window = found->second;
  return window.told && window.requests >= perMinute && now - window.start < kWindow;
}

void RequestRateLimit::ForgetEnded(Clock::time_point now) {
  std::erase_if(windows_, [now](const auto& entry) { return now - entry.second.start >= kWindow; });
  // Only addresses of the last minute are left; look again when the table
  // has doubled, so the sweeps cost nothing per request on average.
  forgetAt_ = std::max<size_t>(1024, windows_.size() * 2);
}
