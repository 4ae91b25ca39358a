// libFuzzer target for the numeric value of a text. Any text is read
// without a fault and gives what a second, independent reading gives
// (std::from_chars on blocks of digits, wrapped to 64 bits the same way);
// every 64-bit value written out in each of the three bases reads back.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text_rules.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "numeric_value_fuzz: %s\n", what);
  __builtin_trap();
}

bool IsDigitOf(char c, int base) {
  if (base == 2) return c == '0' || c == '1';
  if (base == 10) return c >= '0' && c <= '9';
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint64_t PowerOf(uint64_t base, size_t exponent) {
  uint64_t power = 1;
  while (exponent-- > 0) power *= base;
  return power;
}

int64_t ReferenceValue(std::string_view text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return 0;
  bool negative = text[i] == '-';
  if (text[i] == '-' || text[i] == '+') ++i;
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == '%')) base = text[i++] == '$' ? 16 : 2;
  size_t end = i;
  while (end < text.size() && IsDigitOf(text[end], base)) ++end;

  // Blocks small enough that from_chars never overflows.
  const size_t block = base == 10 ? 18 : base == 16 ? 15 : 62;
  uint64_t value = 0;
  for (size_t at = i; at < end; at += block) {
    size_t length = std::min(block, end - at);
    uint64_t part = 0;
    auto result = std::from_chars(text.data() + at, text.data() + at + length, part, base);
    if (result.ec != std::errc() || result.ptr != text.data() + at + length) {
      Finding("the reference reading failed");
    }
    value = value * PowerOf(static_cast<uint64_t>(base), length) + part;
  }
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

std::string InBase(uint64_t value, int base) {
  char digits[80];
  auto result = std::to_chars(digits, digits + sizeof(digits), value, base);
  return std::string(digits, result.ptr);
}

// The value of the first eight bytes, written in the base and with the
// blanks and the sign the next byte picks, followed by a non-digit and
// whatever else the input holds.
void CheckRoundTrip(const uint8_t* data, size_t size) {
  if (size < 9) return;
  uint64_t value = 0;
  std::memcpy(&value, data, sizeof(value));
  const uint8_t how = data[8];
  const int base = (how & 3) == 0 ? 10 : (how & 3) == 1 ? 16 : 2;
  const bool negative = (how & 4) != 0;

  std::string text(static_cast<size_t>(how >> 5), (how & 8) ? '\t' : ' ');
  if (negative)
    text += '-';
  else if (how & 16)
    text += '+';
  if (base == 16) text += '$';
  if (base == 2) text += '%';
  text += InBase(value, base);
  text += 'x';
  text.append(reinterpret_cast<const char*>(data) + 9, size - 9);

  const int64_t expected = static_cast<int64_t>(negative ? 0 - value : value);
  if (NumericValue(text) != expected) Finding("a written value does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (NumericValue(text) != ReferenceValue(text)) Finding("the value differs from the rule");
  CheckRoundTrip(data, size);
  return 0;
}
