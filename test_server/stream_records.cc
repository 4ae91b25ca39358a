/*
 * Turns the end of a stream into a line of text and finds such lines again, with no state kept
 * between calls. On the way in, iperf's printed output becomes the sender's figures, the way the
 * sender ended becomes one reason, and both go into a JSON line. On the way out, a query gives a
 * start id and a limit, and lines are picked by their first field without parsing the JSON. Writer
 * and reader share two formats that have to change together: the start of a line and the name of a
 * day file.
 */
#include "test_server/stream_records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "test_server/event_line.h"
#include "test_server/request_target.h"

namespace {

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;
// StreamRecordLine writes this start and RecordLineId demands it, so with another text here the
// ids in existing files would no longer be found.
constexpr std::string_view kIdStart = "{\"id\":";
// DayFileName spells both parts out in its own format string; a change has to be made there too,
// or DayOfFileName refuses the names it makes.
constexpr std::string_view kFilePrefix = "streams-";
constexpr std::string_view kFileSuffix = ".jsonl";

// A whole unsigned number of at most 20 digits, nothing else.
std::optional<uint64_t> WholeNumber(std::string_view text) {
  // Twenty digits is the length of 18446744073709551615, the highest value; a larger number of
  // that length comes back from from_chars as an error. The check of `end` refuses "12x", and
  // signs and leading spaces fail too.
  uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// "[  1] Sent 17007 datagrams": the count.
std::optional<uint64_t> SentLine(std::string_view line) {
  const size_t bracket = line.find("] Sent ");
  if (!line.starts_with('[') || bracket == std::string_view::npos) return std::nullopt;
  // 7 is the length of "] Sent ", so `rest` is "17007 datagrams" and the number ends at its first
  // space.
  std::string_view rest = line.substr(bracket + 7);
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos || TrimSpaces(rest.substr(space)) != "datagrams") {
    return std::nullopt;
  }
  return WholeNumber(rest.substr(0, space));
}

// "[  1] 0.0000-10.0012 sec  25000000 Bytes  2499700 Bytes/sec": the bytes.
std::optional<uint64_t> TransferLine(std::string_view line) {
  const size_t bracket = line.find("] ");
  if (!line.starts_with('[') || bracket == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(bracket + 2);
  const size_t sec = rest.find(" sec ");
  if (sec == std::string_view::npos) return std::nullopt;
  rest = TrimSpaces(rest.substr(sec + 5));
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view unit = TrimSpaces(rest.substr(space));
  // Refuses a rate such as "Bytes/sec" and scaled units such as "KBytes", whose number isn't a
  // count of bytes.
  if (!unit.starts_with("Bytes") || (unit.size() > 5 && unit[5] != ' ')) return std::nullopt;
  return WholeNumber(rest.substr(0, space));
}

}  // namespace

// A transfer line is held in lastBytes until the next line with text. If that is a "Sent" line the
// two make a report, and a later pair replaces an earlier one; a transfer line with no "Sent"
// after it changes nothing. A tail that begins at the "Sent" line gives no report, as the bytes
// are missing.
std::optional<SenderReport> ParseSenderReport(std::string_view output) {
  // The last "Sent" line, and the transfer line right before it (the
  // server's report, when there is one, comes after and counts what
  // arrived, not what was sent).
  std::optional<SenderReport> found;
  uint64_t lastBytes = 0;
  bool transferBefore = false;  // the line before was a transfer line
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = TrimSpaces(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (std::optional<uint64_t> datagrams = SentLine(line)) {
      if (transferBefore) found = SenderReport{*datagrams, lastBytes};
      transferBefore = false;
    } else if (std::optional<uint64_t> bytes = TransferLine(line)) {
      lastBytes = *bytes;
      transferBefore = true;
    } else if (!line.empty()) {
      transferBefore = false;
    }
  }
  return found;
}

std::string_view StreamEndName(StreamEnd end) {
  switch (end) {
    case StreamEnd::kCompleted:
      return "completed";
    case StreamEnd::kReplaced:
      return "replaced";
    case StreamEnd::kKilled:
      return "killed";
    case StreamEnd::kDrained:
      return "drained";
    case StreamEnd::kDeadline:
      return "deadline";
    case StreamEnd::kFailed:
      return "failed";
  }
  // Reached just for a value outside the enum. The switch has no default, so compilers can warn
  // when a new end has no name.
  return "failed";
}

StreamEnd DecideStreamEnd(EndRequest asked, bool overdue, bool exitedZero) {
  // Asked first: a sender asked to end and then killed for ignoring it
  // ended for the reason it was asked.
  switch (asked) {
    case EndRequest::kReplaced:
      return StreamEnd::kReplaced;
    case EndRequest::kKilled:
      return StreamEnd::kKilled;
    case EndRequest::kDrained:
      return StreamEnd::kDrained;
    case EndRequest::kNone:
      break;
  }
  // Comes before the exit status, because a sender that ran over would otherwise be recorded as
  // failed or completed.
  if (overdue) return StreamEnd::kDeadline;
  return exitedZero ? StreamEnd::kCompleted : StreamEnd::kFailed;
}

std::string FormatUtcMicros(int64_t micros) {
  int64_t day = micros / kMicrosPerDay;
  int64_t inDay = micros % kMicrosPerDay;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 gives day 0 and
  // rest -1, corrected to day -1 and 86399999999, which is 1969-12-31T23:59:59.999999Z.
  if (inDay < 0) {
    inDay += kMicrosPerDay;
    --day;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  const int64_t seconds = inDay / 1000000;
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                static_cast<int>(inDay % 1000000));
  return text;
}

std::string StreamRecordLine(const StreamRecord& record) {
  std::string line;
  line.reserve(320);
  line += kIdStart;
  line += std::to_string(record.id);
  line += ",\"server\":" + JsonString(record.server);
  line += ",\"client\":" + JsonString(record.client);
  line += ",\"network\":" + JsonString(record.network);
  line += ",\"rate_bps\":" + std::to_string(record.rateBitsPerSecond);
  line += ",\"seconds\":" + std::to_string(record.seconds);
  line += ",\"started\":\"" + FormatUtcMicros(record.startedMicros) + "\"";
  line += ",\"ended\":\"" + FormatUtcMicros(record.endedMicros) + "\"";
  line += ",\"end\":\"" + std::string(StreamEndName(record.end)) + "\"";
  if (record.report) {
    line += ",\"datagrams_sent\":" + std::to_string(record.report->datagrams);
    line += ",\"bytes_sent\":" + std::to_string(record.report->bytes);
  }
  line += '}';
  return line;
}

std::optional<uint64_t> RecordLineId(std::string_view line) {
  // The closing brace is the last thing StreamRecordLine writes, so a line cut earlier, such as
  // {"id":9,"server":"ts1","cli, has none. The text in between isn't checked.
  if (!line.starts_with(kIdStart) || !line.ends_with('}')) return std::nullopt;
  line.remove_prefix(kIdStart.size());
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return WholeNumber(line.substr(0, comma));
}

int64_t DayOfMicros(int64_t micros) {
  // Rounds down on both sides of 1970: -1 gives 0 - 1 = -1, and -86400000000, the first
  // microsecond of that day, gives -1 as well.
  return micros >= 0 ? micros / kMicrosPerDay : (micros + 1) / kMicrosPerDay - 1;
}

std::string DayFileName(int64_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  char text[40];
  std::snprintf(text, sizeof(text), "streams-%04d-%02u-%02u.jsonl", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::optional<int64_t> DayOfFileName(std::string_view name) {
  // streams-YYYY-MM-DD.jsonl, digits where digits go.
  if (name.size() != kFilePrefix.size() + 10 + kFileSuffix.size() ||
      !name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) {
    return std::nullopt;
  }
  const std::string_view date = name.substr(kFilePrefix.size(), 10);
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  std::array<std::optional<uint64_t>, 3> parts = {
      WholeNumber(date.substr(0, 4)), WholeNumber(date.substr(5, 2)), WholeNumber(date.substr(8))};
  for (const auto& part : parts) {
    if (!part) return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*parts[0])},
                                        std::chrono::month{static_cast<unsigned>(*parts[1])},
                                        std::chrono::day{static_cast<unsigned>(*parts[2])}};
  // Without this, a name with 02-30 would convert to the day of March 2, and a foreign file would
  // count as a day file.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

// With 14 days kept, the file of day 20790 stays through day 20804 and goes at 20805. The sum is
// made in 64 bits, so a large keepDays can't wrap.
bool DayFileExpired(int64_t fileDay, int64_t today, uint32_t keepDays) {
  // The file's last record may be from the end of its day: kept that day
  // and `keepDays` whole days more.
  return fileDay + static_cast<int64_t>(keepDays) < today;
}

size_t TakeRecordsAfter(std::string_view text, uint64_t after, size_t limit, std::string& out) {
  size_t taken = 0;
  while (!text.empty() && taken < limit) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A last line without its end was being written or cut by a crash.
    if (end == std::string_view::npos) break;
    const std::optional<uint64_t> id = RecordLineId(line);
    if (!id || *id <= after) continue;
    out.append(line);
    out += '\n';
    ++taken;
  }
  return taken;
}

std::variant<StreamsQuery, std::string> ParseStreamsQuery(std::string_view query,
                                                          uint32_t maxLimit) {
  StreamsQuery parsed;
  // Stands when the query names no limit; with a maxLimit of 500 it is 500, not 1000.
  parsed.limit = std::min(kDefaultStreamsLimit, maxLimit);
  if (std::optional<std::string> after = QueryValue(query, "after")) {
    std::optional<uint64_t> value = WholeNumber(*after);
    if (!value) return std::string("after must be a record id (a whole number)");
    parsed.after = *value;
  }
  if (std::optional<std::string> limit = QueryValue(query, "limit")) {
    std::optional<uint64_t> value = WholeNumber(*limit);
    if (!value || *value == 0) return std::string("limit must be a whole number above 0");
    // Capped while still 64 bits wide: narrowed first, 4294967297 would become 1.
    parsed.limit = static_cast<uint32_t>(std::min<uint64_t>(*value, maxLimit));
  }
  return parsed;
}
