// Per-address limit of requests per minute (connections: connection_table.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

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
  /// Whether `address` has spent its window and has been told so once
  /// already (a refusal from Allow): its new connections can be closed
  /// without reading a request.
  bool Refusing(const IpAddress& address, Clock::time_point now, uint32_t perMinute) const;
  size_t TrackedAddresses() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    uint32_t requests = 0;
    bool told = false;  // a refusal was answered in this window
  };
  void ForgetEnded(Clock::time_point now);

  std::map<IpAddress, Window> windows_;
  size_t forgetAt_ = 1024;  // size at which ended windows are dropped
};
