// libFuzzer target for the relay's line rules. Any line gets one of the
// three colours and keeps the stated invariants; report lines written the
// way iperf 2.0.x and 2.1.x write them, with numbers from the input, get
// the colour of their loss count, and only a whole-test summary that ends
// after 2 seconds starts an upload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text_rules.h"
#include "relay/report_line.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "report_line_fuzz: %s\n", what);
  __builtin_trap();
}

void CheckAnyLine(std::string_view line) {
  const int32_t colour = ReportLineColour(line);
  if (colour != 7 && colour != 10 && colour != 12) Finding("a colour outside 7, 10 and 12");
  const bool reportLine = Contains(line, "sec") && Contains(line, "/");
  if ((colour == 7) == reportLine) Finding("grey does not match \"sec\" and \"/\"");
  // The right-aligned count read from the last five characters is never
  // overruled when it shows a loss.
  if (reportLine && NumericValue(LastChars(FieldOn(line, '/', 2), 5)) != 0 && colour != 12) {
    Finding("a classic loss count not shown as a loss");
  }

  const bool summary = IsFinalSummary(line);
  if (summary && !Contains(line, "/")) Finding("a summary without the lost/total pair");
  if (Contains(line, "  0.0-") && NumericValue(FieldOn(line, '-', 2)) > 2 && Contains(line, "/") &&
      !summary) {
    Finding("a classic summary not taken as one");
  }

  const bool newTest = IsNewTestLine(line);
  if (Contains(line, "local 0.0.0.0") && !newTest) Finding("\"local 0.0.0.0\" not a new test");
  if (newTest && !Contains(line, "local ")) Finding("a new test without \"local \"");
}

struct Numbers {
  uint32_t id, start, end, lost, total, jitter;
  uint8_t how;
};

Numbers ReadNumbers(const uint8_t* data) {
  auto word = [data](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, data + at, sizeof(value));
    return value;
  };
  Numbers n;
  n.how = data[0];
  n.id = data[1] % 200 + 1;
  n.start = (data[2] & 1) ? 0 : word(3) % 1000000;  // half of the lines start at zero
  n.end = n.start + word(7) % 1000000;
  n.lost = (data[11] & 1) ? 0 : word(12) % 2000000;
  n.total = n.lost + data[11];
  n.jitter = data[2] >> 1;
  return n;
}

std::string Format(const char* format, auto... values) {
  char text[256];
  int length = std::snprintf(text, sizeof(text), format, values...);
  return std::string(text, static_cast<size_t>(length));
}

// iperf 2.0.x: times to one decimal, counts right-aligned.
void CheckClassicLine(const Numbers& n) {
  const uint32_t start = n.start / 1000;  // tenths
  const uint32_t end = n.end / 1000;
  std::string line =
      Format("[%3u] %2u.%u-%2u.%u sec  1.19 MBytes  10.0 Mbits/sec   0.%03u ms %4u/%5u (0%%)", n.id,
             start / 10, start % 10, end / 10, end % 10, n.jitter, n.lost, n.total);
  if (ReportLineColour(line) != (n.lost != 0 ? 12 : 10)) Finding("a classic line's colour");
  if (IsFinalSummary(line) != (start == 0 && end >= 30)) Finding("a classic line's summary test");
  if (IsNewTestLine(line)) Finding("a classic report line taken as a new test");
}

// iperf 2.1.x/2.2.x: times to four decimals, counts unpadded, maybe more
// text after the percentage.
void CheckModernLine(const Numbers& n) {
  std::string line = Format(
      "[%3u] %u.%04u-%u.%04u sec  1.25 MBytes  10.5 Mbits/sec   0.%03u ms %u/%u (0%%)", n.id,
      n.start / 10000, n.start % 10000, n.end / 10000, n.end % 10000, n.jitter, n.lost, n.total);
  if (n.how & 2) line += " 0.1/0.0/0.9/0.0 ms";
  if (ReportLineColour(line) != (n.lost != 0 ? 12 : 10)) Finding("a modern line's colour");
  // The end as 2.0.x would round it to one decimal: above 2 from 2.95 on.
  if (IsFinalSummary(line) != (n.start == 0 && n.end >= 29500)) {
    Finding("a modern line's summary test");
  }
  if (IsNewTestLine(line)) Finding("a modern report line taken as a new test");
}

void CheckPeerLine(const Numbers& n) {
  std::string line =
      (n.how & 4)
          ? Format("[%3u] local 0.0.0.0 port 5001 connected with 198.51.100.%u port %u", n.id, n.id,
                   n.total % 65536)
          : Format("[%3u] local 203.0.113.%u port 5001 connected with 198.51.100.%u port %u", n.id,
                   n.id, n.id, n.total % 65536);
  if (!IsNewTestLine(line) || ReportLineColour(line) != 7 || IsFinalSummary(line)) {
    Finding("a peer line not read as the start of a test");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckAnyLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size >= 16) {
    const Numbers numbers = ReadNumbers(data);
    CheckClassicLine(numbers);
    CheckModernLine(numbers);
    CheckPeerLine(numbers);
  }
  return 0;
}
