/*
 * Decides from the first bytes of a connection whether a PROXY header is complete, still arriving
 * or malformed. ParseProxyHeader compares them with the two fixed starts and hands a full match to
 * the reader for that version. No state is kept between calls, so after kNeedMore the caller must
 * pass all bytes from the beginning again, not just the new ones.
 */
#include "test_server/proxy_header.h"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The length is given because the signature holds a NUL; without it the view would end after 4
// bytes.
constexpr std::string_view kVersion2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr size_t kLongestVersion1 = 107;

bool IsPort(std::string_view text) {
  unsigned port = 0;
  // "0" passes but "080" does not. The check on `end` below refuses trailing characters, as in
  // "80x".
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port <= 65535;
}

ProxyHeader Bad() { return {ProxyHeaderState::kBad, 0, std::nullopt}; }

ProxyHeader Version1(std::string_view bytes) {
  const size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) {
    // The limit includes the line end, so 107 bytes without one can no longer become a valid
    // header.
    return bytes.size() >= kLongestVersion1 ? Bad() : ProxyHeader{};
  }
  if (end + 2 > kLongestVersion1) return Bad();
  std::vector<std::string_view> words;
  std::string_view line = bytes.substr(0, end);
  while (!line.empty()) {
    const size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  }
  ProxyHeader header{ProxyHeaderState::kComplete, end + 2, std::nullopt};
  if (words.size() >= 2 && words[1] == "UNKNOWN") return header;
  if (words.size() != 6 || (words[1] != "TCP4" && words[1] != "TCP6")) return Bad();
  std::optional<IpAddress> source = ParseIpAddress(words[2]);
  std::optional<IpAddress> destination = ParseIpAddress(words[3]);
  const bool v4 = words[1] == "TCP4";
  // A mapped IPv6 address reads as IPv4; version 1 names the family itself.
  const bool v6Text = words[2].find(':') != std::string_view::npos;
  if (!source || !destination || v6Text == v4 || !IsPort(words[4]) || !IsPort(words[5])) {
    return Bad();
  }
  header.source = *source;
  return header;
}

ProxyHeader Version2(std::string_view bytes) {
  if (bytes.size() < 16) return {};
  const auto byte = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned version = byte(12) >> 4;
  const unsigned command = byte(12) & 0x0f;
  const unsigned family = byte(13) >> 4;
  const size_t length = (static_cast<size_t>(byte(14)) << 8) | byte(15);
  // Judged before the block has arrived, so an oversized length fails at once instead of asking
  // for more bytes. Length bytes 0 and 12 make a header of 28.
  if (version != 2 || command > 1 || 16 + length > kLongestProxyHeader) return Bad();
  if (bytes.size() < 16 + length) return {};
  ProxyHeader header{ProxyHeaderState::kComplete, 16 + length, std::nullopt};
  if (command == 0) return header;  // LOCAL: the balancer's own connection
  if (family == 1) {
    if (length < 12) return Bad();
    IpAddress source;
    std::memcpy(source.bytes.data(), bytes.data() + 16, 4);
    header.source = source;
  } else if (family == 2) {
    if (length < 36) return Bad();
    IpAddress source;
    source.v4 = false;
    std::memcpy(source.bytes.data(), bytes.data() + 16, 16);
    header.source = Unmapped(source);
  } else if (family != 0 && family != 3) {
    // Families 0 and 3 complete without a source, and their block is still counted in the length.
    return Bad();
  }
  return header;
}

}  // namespace

ProxyHeader ParseProxyHeader(std::string_view bytes) {
  constexpr std::string_view kVersion1Start = "PROXY ";
  // Compares only as many bytes as have come, so "PRO" asks for more while "GET" fails at once.
  // Empty input matches the signature check below and also asks for more.
  const size_t known = std::min(bytes.size(), kVersion1Start.size());
  if (bytes.substr(0, known) == kVersion1Start.substr(0, known) && !bytes.empty()) {
    return bytes.size() < kVersion1Start.size() ? ProxyHeader{} : Version1(bytes);
  }
  const size_t signature = std::min(bytes.size(), kVersion2Signature.size());
  if (bytes.substr(0, signature) == kVersion2Signature.substr(0, signature)) {
    return bytes.size() < kVersion2Signature.size() ? ProxyHeader{} : Version2(bytes);
  }
  return Bad();
}

// Needs a whole start, unlike the parser: a fragment such as "PRO" gives false.
bool StartsLikeProxyHeader(std::string_view bytes) {
  return bytes.starts_with("PROXY ") || bytes.starts_with(kVersion2Signature);
}
