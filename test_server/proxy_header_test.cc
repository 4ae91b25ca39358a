/*
 * Checks the PROXY header parser against a table of text and binary headers, and the start check
 * against a few openings. Binary inputs are put together by the local Version2 helper, whose
 * length field always matches the block it is given, so a case breaks a header by changing the
 * block, cutting the result or overwriting a byte.
 */
#include "test_server/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `family` is the whole byte: in 0x11 the high half is the address family the parser reads, and
// the low half is the transport, which it ignores. The length goes high byte first.
std::string Version2(unsigned command, unsigned family, const std::string& addresses) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(0x20 | command);
  header += static_cast<char>(family);
  header += static_cast<char>(addresses.size() >> 8);
  header += static_cast<char>(addresses.size() & 0xff);
  return header + addresses;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

TEST(ProxyHeader, Table) {
  // Source address, destination address, then the two ports, high byte first: 0x13, 0x89 is 5001.
  // That makes 12 bytes here and 36 in the IPv6 block, the least the parser takes for each family.
  const std::string v4Block = Bytes({203, 0, 113, 9, 192, 0, 2, 1, 0x13, 0x89, 0, 80});
  std::string v6Block = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
  v6Block += std::string(16, '\0') + Bytes({0, 1, 0, 80});
  struct Case {
    const char* what;
    std::string bytes;
    ProxyHeaderState state;
    size_t length;
    const char* source;  // nullptr: none
  };
  // Lengths stop at the header's end, so a trailing "GET" is not counted; extensions are, giving
  // 16 + 12 + 20 = 48. In the bare line feed case the first "\r\n" comes after "HTTP/1.1", so the
  // line splits into 8 words instead of 6.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 203.0.113.9 192.0.2.1 5001 80\r\nGET", ProxyHeaderState::kComplete,
       42, "203.0.113.9"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::5 2001:db8::1 5001 80\r\n", ProxyHeaderState::kComplete, 44,
       "2001:db8::5"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ProxyHeaderState::kComplete, 15, nullptr},
      {"v1 in pieces", "PROXY TCP4 203.0.113.9 192.0", ProxyHeaderState::kNeedMore, 0, nullptr},
      {"v1 first letters", "PRO", ProxyHeaderState::kNeedMore, 0, nullptr},
      {"nothing yet", "", ProxyHeaderState::kNeedMore, 0, nullptr},
      {"v1 family and address differ", "PROXY TCP4 2001:db8::5 192.0.2.1 1 2\r\n",
       ProxyHeaderState::kBad, 0, nullptr},
      {"v1 bad port", "PROXY TCP4 203.0.113.9 192.0.2.1 65536 80\r\n", ProxyHeaderState::kBad, 0,
       nullptr},
      {"v1 missing field", "PROXY TCP4 203.0.113.9 192.0.2.1 5001\r\n", ProxyHeaderState::kBad, 0,
       nullptr},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1'), ProxyHeaderState::kBad, 0, nullptr},
      {"v1 bare line feed", "PROXY TCP4 203.0.113.9 192.0.2.1 5001 80\nGET / HTTP/1.1\r\n",
       ProxyHeaderState::kBad, 0, nullptr},
      {"not a header", "GET /ip/ HTTP/1.1\r\n\r\n", ProxyHeaderState::kBad, 0, nullptr},
      {"v2 TCP4", Version2(1, 0x11, v4Block) + "GET", ProxyHeaderState::kComplete, 28,
       "203.0.113.9"},
      {"v2 TCP6", Version2(1, 0x21, v6Block), ProxyHeaderState::kComplete, 52, "2001:db8::5"},
      {"v2 LOCAL", Version2(0, 0x00, ""), ProxyHeaderState::kComplete, 16, nullptr},
      {"v2 with extensions", Version2(1, 0x11, v4Block + std::string(20, 'x')),
       ProxyHeaderState::kComplete, 48, "203.0.113.9"},
      {"v2 cut short", Version2(1, 0x11, v4Block).substr(0, 20), ProxyHeaderState::kNeedMore, 0,
       nullptr},
      {"v2 signature only", Version2(1, 0x11, v4Block).substr(0, 9), ProxyHeaderState::kNeedMore, 0,
       nullptr},
      {"v2 short address block", Version2(1, 0x11, v4Block.substr(0, 8)), ProxyHeaderState::kBad, 0,
       nullptr},
      {"v2 wrong version",
       [&] {
         std::string bytes = Version2(1, 0x11, v4Block);
         // Version 1 in the high half with command 1 kept, so only the version can cause the
         // refusal.
         bytes[12] = 0x11;
         return bytes;
       }(),
       ProxyHeaderState::kBad, 0, nullptr},
      {"v2 unknown command", Version2(2, 0x11, v4Block), ProxyHeaderState::kBad, 0, nullptr},
      {"v2 longer than taken", Version2(1, 0x11, std::string(2000, 'x')), ProxyHeaderState::kBad, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxyHeader header = ParseProxyHeader(c.bytes);
    EXPECT_EQ(header.state, c.state);
    // The length and source columns of the other states are fillers and are not compared.
    if (c.state != ProxyHeaderState::kComplete) continue;
    EXPECT_EQ(header.length, c.length);
    if (!c.source) {
      EXPECT_FALSE(header.source.has_value());
    } else {
      ASSERT_TRUE(header.source.has_value());
      EXPECT_EQ(FormatIpAddress(*header.source), c.source);
    }
  }
}

TEST(ProxyHeader, LooksLikeOne) {
  EXPECT_TRUE(StartsLikeProxyHeader("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n"));
  // An empty block is enough here because only the signature is compared; ParseProxyHeader would
  // refuse this header, as family 1 needs 12 bytes.
  EXPECT_TRUE(StartsLikeProxyHeader(Version2(1, 0x11, "")));
  EXPECT_FALSE(StartsLikeProxyHeader("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(StartsLikeProxyHeader("PROXYX"));
}

}  // namespace
