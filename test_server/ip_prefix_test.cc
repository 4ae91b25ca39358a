/*
 * Checks how addresses and prefixes are read, written and matched, and then which network a client
 * falls into. The prefix tests call the functions directly, while the network tests go from
 * settings text through ParseServerSettings to NetworkOf. Most tests walk a table of cases, with
 * the trace naming the one that failed.
 */
#include "test_server/ip_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server/server_settings.h"

namespace {

// EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one to
// give. Bad text therefore marks the test failed and carries on with 0.0.0.0.
IpAddress Address(const std::string& text) {
  auto address = ParseIpAddress(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

TEST(IpAddress, ReadAndWritten) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: not an address
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.200.0.9", "10.200.0.9"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:198.51.100.3", "198.51.100.3"},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"example.net", nullptr},
      {"", nullptr},
      {" 1.2.3.4", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = ParseIpAddress(c.text);
    if (!c.written) {
      EXPECT_FALSE(address.has_value());
    } else {
      // Stops the test before an empty optional is dereferenced; the cases after it do not run
      // then.
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(FormatIpAddress(*address), c.written);
    }
  }
}

TEST(IpPrefix, Contains) {
  struct Case {
    const char* prefix;
    const char* address;
    bool inside;
  };
  // Pairs sit on both sides of a boundary. With /9 one bit of the second byte counts, so 127 (top
  // bit clear) is inside and 128 (top bit set) is outside. With /33 the 8000 group sets bit 32,
  // the last one compared.
  const Case cases[] = {
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"203.0.113.7/32", "203.0.113.7", true},
      {"203.0.113.7/32", "203.0.113.6", false},
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.0/24", "203.0.113.255", true},
      {"203.0.113.0/24", "203.0.114.0", false},
      {"203.0.113.128/25", "203.0.113.127", false},
      {"203.0.113.128/25", "203.0.113.128", true},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      // An IPv4 client seen through an IPv6 socket is the IPv4 address.
      {"198.51.100.0/24", "::ffff:198.51.100.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.address);
    auto prefix = ParseIpPrefix(c.prefix);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(PrefixContains(*prefix, Address(c.address)), c.inside);
  }
}

TEST(IpPrefix, BadPrefixes) {
  // Only the first slash splits the text, so "8/8" reaches the digit check whole and fails there.
  // "08x" is short enough to pass the size limit and fails on the letter, and "/8" leaves an empty
  // address.
  for (const char* text :
       {"10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.1/8", "10.0.0.0/-1", "0.0.0.0/-0", "::/+0",
        "10.0.0.0/8/8", "10.0.0.0/08x", "/8", "2001:db8::1/32"}) {
    EXPECT_FALSE(ParseIpPrefix(text).has_value()) << text;
  }
}

TEST(Networks, LongestPrefixWins) {
  auto parsed = ParseServerSettings(
      "network=WORLD 0.0.0.0/0\n"
      "network=KELM-FTTX 203.0.113.0/24 rate=100M\n"
      "network=LAB 203.0.113.128/25 rate=1M\n"
      "network=ONE 203.0.113.200/32\n"
      "network=V6 2001:db8::/32\n"
      "network=V6-HOST 2001:db8::5/128\n");
  ASSERT_TRUE(std::holds_alternative<ServerSettings>(parsed));
  const ServerSettings& settings = std::get<ServerSettings>(parsed);
  struct Case {
    const char* address;
    const char* network;  // nullptr: outside every network
  };
  // 2001:db9::5 has no network because WORLD, though a /0, holds IPv4 addresses only.
  const Case cases[] = {
      {"198.51.100.1", "WORLD"}, {"203.0.113.1", "KELM-FTTX"},    {"203.0.113.127", "KELM-FTTX"},
      {"203.0.113.128", "LAB"},  {"203.0.113.199", "LAB"},        {"203.0.113.200", "ONE"},
      {"203.0.113.201", "LAB"},  {"2001:db8::4", "V6"},           {"2001:db8::5", "V6-HOST"},
      {"2001:db9::5", nullptr},  {"::ffff:203.0.113.200", "ONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const NetworkRule* rule = NetworkOf(settings, Address(c.address));
    if (!c.network) {
      EXPECT_EQ(rule, nullptr);
    } else {
      // A null rule must end the test here, before its name is read.
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(rule->name, c.network);
    }
  }
}

TEST(Networks, OrderOfLinesDoesNotMatter) {
  // The narrow network comes first here and the wide one first in the test above, so picking
  // simply the first or the last match would fail one of the two.
  auto parsed = ParseServerSettings("network=NARROW 10.1.2.0/24\nnetwork=WIDE 10.0.0.0/8\n");
  ASSERT_TRUE(std::holds_alternative<ServerSettings>(parsed));
  const ServerSettings& settings = std::get<ServerSettings>(parsed);
  EXPECT_EQ(NetworkOf(settings, Address("10.1.2.3"))->name, "NARROW");
  EXPECT_EQ(NetworkOf(settings, Address("10.1.3.3"))->name, "WIDE");
  EXPECT_EQ(NetworkOf(settings, Address("11.0.0.1")), nullptr);
}

}  // namespace
