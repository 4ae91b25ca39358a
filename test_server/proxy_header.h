// The PROXY protocol header (versions 1 and 2) with which a listed load
// balancer's connection begins: where it ends and the client it names.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "test_server/ip_prefix.h"

enum class ProxyHeaderState { kNeedMore, kBad, kComplete };

struct ProxyHeader {
  ProxyHeaderState state = ProxyHeaderState::kNeedMore;
  size_t length = 0;  // bytes of the header, when complete
  /// The client's address; none for a balancer's own connection (version
  /// 1 "UNKNOWN", version 2 "LOCAL" or a family without addresses).
  std::optional<IpAddress> source;
};

/// The longest header taken: version 1's is at most 107 bytes; version 2's
/// address block with room for a few extensions.
constexpr size_t kLongestProxyHeader = 16 + 1024;

/// Reads the header at the start of `bytes`, which hold what has come so far.
ProxyHeader ParseProxyHeader(std::string_view bytes);

/// Whether `bytes` begin as a PROXY header of either version would: such a
/// connection from anyone but a listed balancer is refused.
bool StartsLikeProxyHeader(std::string_view bytes);
