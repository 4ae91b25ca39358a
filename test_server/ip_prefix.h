// Client addresses and the prefixes the settings name them by: IPv4 and
// IPv6, with an IPv4 address seen through an IPv6 socket taken as IPv4.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct IpAddress {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  int Bits() const { return v4 ? 32 : 128; }
  auto operator<=>(const IpAddress&) const = default;
};

/// A dotted IPv4 or a textual IPv6 address; "::ffff:a.b.c.d" is the IPv4
/// address a.b.c.d.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
std::string FormatIpAddress(const IpAddress& address);
/// IPv4-mapped IPv6 addresses become IPv4; others stay as they are.
IpAddress Unmapped(const IpAddress& address);

struct IpPrefix {
  IpAddress address;
  int length = 0;
  auto operator<=>(const IpPrefix&) const = default;
};

/// "ADDRESS/LENGTH", or a bare address (all of its bits). Host bits past the
/// length must be zero, so a mistyped prefix is caught rather than widened.
std::optional<IpPrefix> ParseIpPrefix(std::string_view text);
std::string FormatIpPrefix(const IpPrefix& prefix);
bool PrefixContains(const IpPrefix& prefix, const IpAddress& address);
bool AnyPrefixContains(const std::vector<IpPrefix>& prefixes, const IpAddress& address);

/// Index of the longest of `prefixes` that contains `address`; nothing when
/// none does. Among equal lengths the first wins.
std::optional<size_t> LongestMatch(const std::vector<IpPrefix>& prefixes, const IpAddress& address);
