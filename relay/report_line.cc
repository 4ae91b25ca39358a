#include "relay/report_line.h"

#include <string>

#include "common/console.h"
#include "common/text_rules.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text after the last space (the whole text when it has none).
std::string_view LastWord(std::string_view text) {
  size_t space = text.rfind(' ');
  return space == std::string_view::npos ? text : text.substr(space + 1);
}

// Lost datagrams as the 2.0.x layout gives them: the right-aligned count in
// the last five characters of field 2 on "/".
int64_t ClassicLostCount(std::string_view line) {
  return NumericValue(LastChars(FieldOn(line, '/', 2), 5));
}

// Lost datagrams as the last word of field 2 on "/": also right for the
// 2.1.x layout, which does not pad the count ("0.011 ms 14/892"), and for
// counts of six digits or more, which the last five characters cut short.
int64_t LostCount(std::string_view line) { return NumericValue(LastWord(FieldOn(line, '/', 2))); }

bool IsClassicSummary(std::string_view line) {
  return Contains(line, "  0.0-") && NumericValue(FieldOn(line, '-', 2)) > 2 && Contains(line, "/");
}

// The 2.1.x/2.2.x layout: "[  1] 0.0000-3.0018 sec ..." (also "0.00-" and
// IDs such as "[ *1]"). The end is judged as 2.0.x would have printed it,
// rounded to one decimal, so 2.9998 counts as 3 like the classic " 3.0".
bool IsModernSummary(std::string_view line) {
  if (line.empty() || line.front() != '[' || !Contains(line, "/")) return false;
  size_t i = line.find(']');
  if (i == std::string_view::npos) return false;
  ++i;
  size_t spaces = i;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == spaces) return false;

  // Start: "0." and one or more zeros, then the hyphen.
  if (line.substr(i, 2) != "0.") return false;
  i += 2;
  size_t zeros = i;
  while (i < line.size() && line[i] == '0') ++i;
  if (i == zeros || i >= line.size() || line[i] != '-') return false;
  ++i;

  while (i < line.size() && line[i] == ' ') ++i;
  uint64_t whole = 0;
  size_t digits = i;
  while (i < line.size() && IsDigit(line[i])) {
    // A few more digits than any test lasts; saturate instead of wrapping.
    if (whole < 1000000000000ULL) whole = whole * 10 + static_cast<uint64_t>(line[i] - '0');
    ++i;
  }
  if (i == digits) return false;
  uint64_t tenths = whole * 10;
  if (i < line.size() && line[i] == '.') {
    ++i;
    if (i < line.size() && IsDigit(line[i])) tenths += static_cast<uint64_t>(line[i++] - '0');
    if (i < line.size() && IsDigit(line[i]) && line[i] >= '5') ++tenths;
  }
  return tenths / 10 > 2;
}

}  // namespace

int32_t ReportLineColour(std::string_view line) {
  if (!Contains(line, "sec") || !Contains(line, "/")) return ColourLightGrey;
  // The classic reading decides wherever it sees a loss; the last word
  // catches what it misreads as none.
  if (ClassicLostCount(line) != 0 || LostCount(line) != 0) return ColourLightRed;
  return ColourLightGreen;
}

bool IsFinalSummary(std::string_view line) {
  return IsClassicSummary(line) || IsModernSummary(line);
}

bool IsNewTestLine(std::string_view line) {
  return Contains(line, "local 0.0.0.0") || (Contains(line, "local ") && Contains(line, " port ") &&
                                             Contains(line, " connected with "));
}
