// Per-address limits: requests per minute and open connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "test_server/ip_prefix.h"

/// Counts each address's requests in a window of one minute that starts
/// with its first request; past the limit, requests are refused until the
/// window ends.
class RequestRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  /// Whether one more request of `address` is allowed at `now`; when not,
  /// `retryAfterSeconds` gets the seconds until its window ends (at least 1).
  bool Allow(const IpAddress& address, Clock::time_point now, uint32_t perMinute,
             uint32_t& retryAfterSeconds);
  size_t TrackedAddresses() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    uint32_t requests = 0;
  };
  void ForgetEnded(Clock::time_point now);

  std::map<IpAddress, Window> windows_;
  size_t forgetAt_ = 1024;  // size at which ended windows are dropped
};

/// Open connections per address.
class ConnectionCounts {
 public:
  /// Takes one connection of `address` unless it already has `limit`.
  bool TryOpen(const IpAddress& address, uint32_t limit);
  void Close(const IpAddress& address);
  uint32_t Open(const IpAddress& address) const;

 private:
  std::map<IpAddress, uint32_t> open_;
};
