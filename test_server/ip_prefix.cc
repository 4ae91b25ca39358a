/*
 * Turns text into addresses and prefixes and back, and finds which prefixes hold an address.
 * ParseIpPrefix builds on ParseIpAddress, which folds mapped addresses into IPv4 through Unmapped,
 * so matching can tell the two families apart by the v4 flag alone. LongestMatch scans a list with
 * PrefixContains, and AnyPrefixContains asks only whether that scan found something. Text that
 * does not parse gives nullopt, and no state is kept between calls.
 */
#include "test_server/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const IpAddress& address) {
  return !address.v4 &&
         std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
}

// Whether the bits of `address` from `length` on are all zero.
bool HostBitsZero(const IpAddress& address, int length) {
  for (int bit = length; bit < address.Bits(); ++bit) {
    if (address.bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton wants a terminated string; longer texts are no address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.v4 = false;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    return Unmapped(address);
  }
  return std::nullopt;
}

IpAddress Unmapped(const IpAddress& address) {
  if (!IsMapped(address)) return address;
  // Starting from a fresh address leaves bytes 4 to 15 zero; the defaulted comparison looks at all
  // 16, so leftovers would make equal IPv4 addresses differ.
  IpAddress v4;
  std::memcpy(v4.bytes.data(), address.bytes.data() + 12, 4);
  return v4;
}

std::string FormatIpAddress(const IpAddress& address) {
  if (address.v4) {
    // Without inet_ntop's printf: a client's address goes into every
    // answer and event line.
    std::string text;
    text.reserve(15);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      const unsigned byte = address.bytes[i];
      // Leading zeros are dropped but inner ones kept: 7 gives "7", and 105 gives '1', then 10 %
      // 10 = '0', then '5'.
      if (byte >= 100) text += static_cast<char>('0' + byte / 100);
      if (byte >= 10) text += static_cast<char>('0' + byte / 10 % 10);
      text += static_cast<char>('0' + byte % 10);
    }
    return text;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof(text));
  return text;
}

std::optional<IpPrefix> ParseIpPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text.
  std::optional<IpAddress> address = ParseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpPrefix prefix{*address, address->Bits()};
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // Digits only: from_chars would take "-0" as 0, a prefix of everything.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), prefix.length);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (prefix.length < 0 || prefix.length > address->Bits()) return std::nullopt;
  }
  if (!HostBitsZero(prefix.address, prefix.length)) return std::nullopt;
  return prefix;
}

std::string FormatIpPrefix(const IpPrefix& prefix) {
  return FormatIpAddress(prefix.address) + "/" + std::to_string(prefix.length);
}

bool PrefixContains(const IpPrefix& prefix, const IpAddress& address) {
  if (prefix.address.v4 != address.v4) return false;
  const int whole = prefix.length / 8;
  if (std::memcmp(prefix.address.bytes.data(), address.bytes.data(), whole) != 0) return false;
  const int rest = prefix.length % 8;
  // Needed before the last comparison: for a /128, `whole` is 16 and bytes[16] would be past the
  // end.
  if (rest == 0) return true;
  // The cast keeps the low byte: for /25, `rest` is 1 and 0xff00 >> 1 = 0x7f80 leaves 0x80.
  const uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
  return (prefix.address.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

bool AnyPrefixContains(const std::vector<IpPrefix>& prefixes, const IpAddress& address) {
  return LongestMatch(prefixes, address).has_value();
}

std::optional<size_t> LongestMatch(const std::vector<IpPrefix>& prefixes,
                                   const IpAddress& address) {
  std::optional<size_t> best;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (!PrefixContains(prefixes[i], address)) continue;
    // The test for an empty `best` lets a /0 match count.
    if (!best || prefixes[i].length > prefixes[*best].length) best = i;
  }
  return best;
}
