// The record the server keeps of each stream it sent, once its sender has
// ended: one JSON object per line in a file per day (UTC), ids increasing
// across days and restarts. The rules here have no I/O: the line's text,
// the sender's own figures read from iperf's client report, the day files'
// names and retention, and the query of the operator's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

/// What iperf 2 as a UDP client says it sent, from its last lines:
/// "[  1] 0.0000-10.0 sec  25000000 Bytes  2500000 Bytes/sec" (the total,
/// printed in bytes with "-f B") followed by "[  1] Sent 17007 datagrams".
struct SenderReport {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  bool operator==(const SenderReport&) const = default;
};

/// The report in `output` (the sender's standard output, or its tail);
/// nothing when iperf printed no client report (killed, or failed first).
std::optional<SenderReport> ParseSenderReport(std::string_view output);

/// Why a stream ended, as its record says.
enum class StreamEnd { kCompleted, kReplaced, kKilled, kDrained, kDeadline, kFailed };
std::string_view StreamEndName(StreamEnd end);

/// Why the server asked a sender to end, if it did.
enum class EndRequest { kNone, kReplaced, kKilled, kDrained };

/// The end of a sender from why it was asked to end, whether it ran past
/// its time and the margin, and how it exited.
StreamEnd DecideStreamEnd(EndRequest asked, bool overdue, bool exitedZero);

struct StreamRecord {
  uint64_t id = 0;
  std::string server;
  std::string client;
  std::string network;
  uint64_t rateBitsPerSecond = 0;
  uint32_t seconds = 0;       // asked, after the server's cap
  int64_t startedMicros = 0;  // since 1970-01-01T00:00:00Z
  int64_t endedMicros = 0;
  StreamEnd end = StreamEnd::kCompleted;
  std::optional<SenderReport> report;
};

/// "2026-12-17T10:00:00.123456Z".
std::string FormatUtcMicros(int64_t micros);

/// The record as one JSON object, without the line end; datagrams_sent and
/// bytes_sent only when there is a report.
std::string StreamRecordLine(const StreamRecord& record);

/// The id of a whole record line (it starts with {"id":N, and ends with
/// a closing brace); nothing for a line cut short by a crash or not ours.
std::optional<uint64_t> RecordLineId(std::string_view line);

/// Days since 1970-01-01 (UTC) of a time.
int64_t DayOfMicros(int64_t micros);
/// "streams-2026-12-17.jsonl" for a day.
std::string DayFileName(int64_t day);
/// The day of a name DayFileName gives; nothing for any other name.
std::optional<int64_t> DayOfFileName(std::string_view name);
/// Whether the file of `fileDay` has been kept `keepDays` whole days after
/// its last possible record and goes at `today`.
bool DayFileExpired(int64_t fileDay, int64_t today, uint32_t keepDays);

/// The lines of `text` with an id above `after`, appended to `out` each
/// with its line end, at most `limit`; how many were taken. Lines that are
/// not whole records are skipped.
size_t TakeRecordsAfter(std::string_view text, uint64_t after, size_t limit, std::string& out);

/// What the reader asks: "after=ID&limit=N", both optional.
struct StreamsQuery {
  uint64_t after = 0;
  uint32_t limit = 0;
  bool operator==(const StreamsQuery&) const = default;
};
constexpr uint32_t kDefaultStreamsLimit = 1000;

/// The query, the limit at most `maxLimit` (the default too); the reason
/// when a value is not a whole number (or a limit of 0).
std::variant<StreamsQuery, std::string> ParseStreamsQuery(std::string_view query,
                                                          uint32_t maxLimit);
