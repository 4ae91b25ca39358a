#include "test_server/client_limits.h"

namespace {
constexpr std::chrono::seconds kWindow(60);
}

bool RequestRateLimit::Allow(const IpAddress& address, Clock::time_point now, uint32_t perMinute,
                             uint32_t& retryAfterSeconds) {
  if (windows_.size() >= forgetAt_) ForgetEnded(now);
  Window& window = windows_[address];
  if (window.requests == 0 || now - window.start >= kWindow) window = Window{now, 0};
  if (window.requests < perMinute) {
    ++window.requests;
    return true;
  }
  const auto left = std::chrono::ceil<std::chrono::seconds>(window.start + kWindow - now);
  retryAfterSeconds = static_cast<uint32_t>(std::max<int64_t>(1, left.count()));
  return false;
}

void RequestRateLimit::ForgetEnded(Clock::time_point now) {
  std::erase_if(windows_, [now](const auto& entry) { return now - entry.second.start >= kWindow; });
  // Only addresses of the last minute are left; look again when the table
  // has doubled, so the sweeps cost nothing per request on average.
  forgetAt_ = std::max<size_t>(1024, windows_.size() * 2);
}

bool ConnectionCounts::TryOpen(const IpAddress& address, uint32_t limit) {
  uint32_t& open = open_[address];
  if (open >= limit) {
    if (open == 0) open_.erase(address);
    return false;
  }
  ++open;
  return true;
}

void ConnectionCounts::Close(const IpAddress& address) {
  auto found = open_.find(address);
  if (found == open_.end()) return;
  if (--found->second == 0) open_.erase(found);
}

uint32_t ConnectionCounts::Open(const IpAddress& address) const {
  auto found = open_.find(address);
  return found == open_.end() ? 0 : found->second;
}
