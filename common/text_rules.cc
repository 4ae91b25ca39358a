/*
 * Byte-level text helpers that keep no state and never consult the locale. The case-blind
 * comparisons all end in EqualsIgnoreCase, which folds both sides one byte at a time through
 * LowerAscii. NumericValue takes digits until DigitValue returns one that does not fit the base.
 * WithoutControlCharacters asks Utf8SequenceLength at each position whether to treat a whole
 * character or a single byte.
 */
#include "common/text_rules.h"

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the valid UTF-8 sequence at the start of `text` (overlong forms,
// surrogates and code points past U+10FFFF are not valid); 0 when there is
// none or the byte is ASCII.
size_t Utf8SequenceLength(std::string_view text) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
  // numbers.
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continues = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  // Needs a non-empty text, since the first byte is read unchecked; the caller's loop guarantees
  // one.
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The second byte's range is narrowed for two leads: after E0 a byte below A0 would be
    // overlong, after ED one above 9F would be a surrogate (ED A0 80 is U+D800).
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continues(1, low, high) && continues(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than either 2, 10 or 16, so one comparison with the base stops at non-digits and at
  // digits too big for it.
  return 99;
}

}  // namespace

int64_t NumericValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  // The sign is read before the base mark, so "-$10" gives -16 while "$-10" stops at once and
  // gives 0.
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    base = 2;
    ++i;
  }
  // Unsigned arithmetic wraps by definition; the result is its 64-bit image.
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = DigitValue(text[i]);
    if (digit >= base) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  // Adding on the left avoids a subtraction that would wrap when the part is longer than the text.
  for (size_t start = 0; start + part.size() <= text.size(); ++start) {
    if (EqualsIgnoreCase(text.substr(start, part.size()), part)) return true;
  }
  return false;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string ToUpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string FieldOn(std::string_view text, char separator, int n) {
  if (n < 1) return {};
  size_t start = 0;
  // For "a/b/c" and n = 2 one pass moves start to 2; the next separator is at 3, so the field is
  // "b".
  for (int field = 1; field < n; ++field) {
    size_t next = text.find(separator, start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  size_t end = text.find(separator, start);
  return std::string(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
}

std::string LastChars(std::string_view text, size_t n) {
  return std::string(text.size() <= n ? text : text.substr(text.size() - n));
}

std::string WithoutControlCharacters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Whole sequences go first because their continuation bytes may lie in 0x80-0x9F: judged
    // singly, F0 9F 98 80 would shrink to F0.
    if (size_t length = Utf8SequenceLength(text.substr(i))) {
      // C2 80 to C2 9F: a C1 control in UTF-8.
      const bool c1 = byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (!c1) kept.append(text.substr(i, length));
      i += length;
      continue;
    }
    if (byte >= 0x20 && byte != 0x7F && !(byte >= 0x80 && byte <= 0x9F)) kept += text[i];
    ++i;
  }
  return kept;
}
