/*
 * Splits on the raw separators first and decodes the pieces afterwards, so an escaped "&" or "="
 * stays part of its name or value.
 */
#include "test_server/request_target.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Both parts are views into `target`, so its text must outlive them.
RequestTarget SplitTarget(std::string_view target) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%3C" this is 3 * 16 + 12 = 60, the byte "<". The result is not decoded again, so
      // "%2541" gives "%41".
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (true) {
    const size_t end = query.find('&');
    // At the last field `end` is npos, and substr then takes all that is left.
    std::string_view field = query.substr(0, end);
    const size_t equals = field.find('=');
    if (PercentDecoded(field.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : PercentDecoded(field.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}
