/*
 * Checks the pure functions behind the test server's stream records, passing text and numbers in
 * and comparing what comes back, with no process, socket or file involved. The tests follow a
 * record's life: counts are read from iperf's output, the reason for the end is chosen, and the
 * record becomes one JSON line. Then its day gives a file name and an expiry, and lines are picked
 * out again by id for a parsed query. Most tests are tables of cases, and none depends on another
 * or on their order.
 */
#include "test_server/stream_records.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

// The last lines of iperf 2.1.8 as a UDP client with "-i 1 -f B", taken
// from real runs: to a listening server, ended by SIGTERM, and to a port
// with nothing behind it.
constexpr const char* kCompleted =
    "------------------------------------------------------------\n"
    "Client connecting to 127.0.0.1, UDP port 47011\n"
    "Sending 1470 byte datagrams, IPG target: 11215.21 us (kalman adjust)\n"
    "UDP buffer size:  208 KByte (default)\n"
    "------------------------------------------------------------\n"
    "[  1] local 127.0.0.1 port 55912 connected with 127.0.0.1 port 47011\n"
    "[ ID] Interval       Transfer     Bandwidth\n"
    "[  1] 0.0000-1.0000 sec  133770 Bytes  133770 Bytes/sec\n"
    "[  1] 0.0000-1.0207 sec  136710 Bytes  133937 Bytes/sec\n"
    "[  1] Sent 94 datagrams\n"
    "[  1] Server Report:\n"
    "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams\n"
    "[  1] 0.0000-1.0212 sec  136710 Bytes  133876 Bytes/sec   0.007 ms 0/93 (0%)\n";
// No server report follows here, so the count is the last line. The totals agree with the datagram
// size: 137 x 1470 = 201390 bytes.
constexpr const char* kTerminated =
    "[ ID] Interval       Transfer     Bandwidth\n"
    "[  1] 0.0000-1.0000 sec  133770 Bytes  133770 Bytes/sec\n"
    "[  1] 0.0000-1.5040 sec  201390 Bytes  133903 Bytes/sec\n"
    "[  1] Sent 137 datagrams\n";
// The count is followed by a warning and every line ends in CR LF, so the parser may neither
// expect the count last nor trip over the CR.
constexpr const char* kNoListener =
    "[  1] 0.0000-1.0095 sec  135240 Bytes  133967 Bytes/sec\r\n"
    "[  1] Sent 92 datagrams\r\n"
    "[  3] WARNING: did not receive ack of last datagram after 10 tries.\r\n";

// A report is a "Sent N datagrams" line together with the transfer line directly before it. In
// kCompleted that pairs 94 with 136710, not with the 133770 of the one-second interval line
// further up. If either half is missing, in rounded units or not a plain number that fits, there
// is no report at all rather than a partial one.
TEST(SenderReport, FromIperfOutput) {
  struct Case {
    const char* name;
    std::string output;
    // Datagrams first, then bytes.
    std::optional<SenderReport> report;
  };
  const Case cases[] = {
      {"completed, with the server's report after", kCompleted, SenderReport{94, 136710}},
      {"ended by SIGTERM", kTerminated, SenderReport{137, 201390}},
      {"no listener, CR LF", kNoListener, SenderReport{92, 135240}},
      {"killed before its report", "[  1] 0.0000-1.0000 sec  133770 Bytes  133770 Bytes/sec\n",
       std::nullopt},
      {"nothing printed", "", std::nullopt},
      {"a count without a transfer line", "[  1] Sent 94 datagrams\n", std::nullopt},
      {"rounded units are not bytes",
       "[  1] 0.0000-2.0189 sec   261 KBytes  1.06 Mbits/sec\n[  1] Sent 183 datagrams\n",
       std::nullopt},
      {"a line between transfer and count",
       "[  1] 0.0-1.0 sec  100 Bytes  100 Bytes/sec\nsomething else\n[  1] Sent 9 datagrams\n",
       std::nullopt},
      {"the last report of two", std::string(kTerminated) + kCompleted, SenderReport{94, 136710}},
      {"a cut last line keeps the whole one before",
       std::string(kTerminated) + "[  1] 0.0000-1.0000 sec  13", SenderReport{137, 201390}},
      {"not a number", "[  1] 0.0-1.0 sec  1e5 Bytes  1 Bytes/sec\n[  1] Sent 9 datagrams\n",
       std::nullopt},
      {"too many digits",
       "[  1] 0.0-1.0 sec  100 Bytes  1 Bytes/sec\n[  1] Sent 999999999999999999999 datagrams\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSenderReport(c.output), c.report);
  }
}

// The reasons have a fixed precedence: a requested end wins over the deadline, and the deadline
// wins over the exit status. So an overdue sender that still exits with zero is "deadline", and
// only one that was neither asked nor overdue is judged "completed" or "failed" by its exit.
TEST(StreamEnd, FromWhyAndHow) {
  using enum EndRequest;
  struct Case {
    EndRequest asked;
    bool overdue;
    bool exitedZero;
    std::string_view end;
  };
  const Case cases[] = {
      {kNone, false, true, "completed"},
      {kNone, false, false, "failed"},
      {kNone, true, false, "deadline"},
      {kNone, true, true, "deadline"},
      {kReplaced, false, true, "replaced"},
      {kReplaced, false, false, "replaced"},
      {kKilled, false, false, "killed"},
      {kDrained, false, true, "drained"},
      // Asked, ignored the TERM, killed after the grace: still why it was asked.
      {kKilled, true, false, "killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.end));
    // Compared by name, so the words that go into the records are checked along with the decision.
    EXPECT_EQ(StreamEndName(DecideStreamEnd(c.asked, c.overdue, c.exitedZero)), c.end);
  }
}

// The whole text is compared because key order matters: RecordLineId expects the id first. The
// line comes without a newline.
TEST(StreamRecordLine, ExactText) {
  StreamRecord record;
  record.id = 12;
  record.server = "ts1";
  record.client = "203.0.113.2";
  record.network = "KELM-FTTX";
  record.rateBitsPerSecond = 20000000;
  record.seconds = 10;
  record.startedMicros = 1797501600123456;  // 2026-12-17T10:00:00.123456Z
  record.endedMicros = 1797501610234567;
  record.end = StreamEnd::kCompleted;
  record.report = SenderReport{17007, 25000000};
  EXPECT_EQ(StreamRecordLine(record),
            "{\"id\":12,\"server\":\"ts1\",\"client\":\"203.0.113.2\",\"network\":\"KELM-FTTX\","
            "\"rate_bps\":20000000,\"seconds\":10,\"started\":\"2026-12-17T10:00:00.123456Z\","
            "\"ended\":\"2026-12-17T10:00:10.234567Z\",\"end\":\"completed\","
            "\"datagrams_sent\":17007,\"bytes_sent\":25000000}");
  // Without a report both counts are left out, not written as zero, so "end" becomes the last key.
  record.report.reset();
  record.end = StreamEnd::kKilled;
  record.server = "odd \"name\"";
  const std::string line = StreamRecordLine(record);
  EXPECT_EQ(line.find("datagrams_sent"), std::string::npos) << line;
  EXPECT_EQ(line.find("bytes_sent"), std::string::npos) << line;
  EXPECT_NE(line.find("\"server\":\"odd \\\"name\\\"\""), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(",\"end\":\"killed\"}")) << line;
  // Reads back what was just written, tying the writer's format to the reader's.
  EXPECT_EQ(RecordLineId(line), 12u);
}

TEST(UtcMicros, Formatting) {
  struct Case {
    int64_t micros;
    const char* text;
  };
  // The edges are the leap day of 2000, one microsecond either side of midnight, and a time before
  // 1970. For -1 the division has to round down: rounding toward zero would leave a negative
  // fraction of a second.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1797501600123456, "2026-12-17T10:00:00.123456Z"},
      {951868799999999, "2000-02-29T23:59:59.999999Z"},
      {951868800000000, "2000-03-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatUtcMicros(c.micros), c.text) << c.micros;
}

TEST(RecordLineId, WholeLinesOnly) {
  struct Case {
    const char* line;
    std::optional<uint64_t> id;
  };
  // A line counts only if it starts with the id key, has a comma after the digits and ends with
  // the closing brace. The largest 64-bit id must survive unchanged.
  const Case cases[] = {
      {"{\"id\":7,\"server\":\"a\"}", 7},
      {"{\"id\":18446744073709551615,\"x\":1}", UINT64_MAX},
      {"{\"id\":7,\"server\":\"a\"", std::nullopt},  // cut by a crash
      {"{\"id\":7}", std::nullopt},
      {"{\"id\":-7,\"x\":1}", std::nullopt},
      {"{\"id\":x,\"x\":1}", std::nullopt},
      {"", std::nullopt},
      {"\0\0\0", std::nullopt},
      {" {\"id\":7,\"x\":1}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordLineId(c.line), c.id) << c.line;
}

TEST(DayFiles, NamesAndRetention) {
  // Days are counted from 1970-01-01 in UTC: 1797501600 s / 86400 s is 20804 and a remainder of
  // ten hours.
  const int64_t day = DayOfMicros(1797501600123456);
  EXPECT_EQ(DayFileName(day), "streams-2026-12-17.jsonl");
  EXPECT_EQ(DayOfFileName("streams-2026-12-17.jsonl"), day);
  EXPECT_EQ(DayOfMicros(-1), -1);
  EXPECT_EQ(DayOfMicros(86400LL * 1000000 - 1), 0);
  EXPECT_EQ(DayOfMicros(86400LL * 1000000), 1);
  // Near misses of the name pattern. February 30 has the right shape but is no date, so the shape
  // alone is not enough.
  for (const char* name : {"streams-2026-02-30.jsonl", "streams-2026-12-17.json",
                           "streams-2026-1-17.jsonl", "streams-2026-12-17.jsonl~",
                           "streams-20x6-12-17.jsonl", "streams-2026+12-17.jsonl", ".", ""}) {
    EXPECT_EQ(DayOfFileName(name), std::nullopt) << name;
  }
  struct Case {
    int64_t fileDay;
    int64_t today;
    uint32_t keepDays;
    bool expired;
  };
  // A file expires once it is more than keepDays old: with 14 days, day 100 is kept on day 114 and
  // expires on day 115. With today at 90 the age is -10, which must stay signed, or it would turn
  // into a huge age.
  const Case cases[] = {
      {100, 100, 14, false}, {100, 114, 14, false}, {100, 115, 14, true},
      {100, 101, 1, false},  {100, 102, 1, true},   {100, 90, 14, false},  // clock behind
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayFileExpired(c.fileDay, c.today, c.keepDays), c.expired)
        << c.fileDay << " " << c.today << " " << c.keepDays;
  }
}

TEST(TakeRecordsAfter, AfterAndLimit) {
  const std::string text =
      "{\"id\":3,\"a\":1}\n"
      "{\"id\":4,\"a\":1\n"  // cut by a crash, then ended at start
      "{\"id\":5,\"a\":1}\n"
      "{\"id\":6,\"a\":1}\n"
      "{\"id\":7,\"a\":1}";  // not yet ended: being written
  struct Case {
    uint64_t after;
    size_t limit;
    const char* lines;
  };
  // The limit counts lines returned, not lines looked at: after 3 with limit 1 passes over the
  // broken record 4 and still gives 5. After 6 nothing is left, since 7 has no newline yet.
  const Case cases[] = {
      {0, 10, "{\"id\":3,\"a\":1}\n{\"id\":5,\"a\":1}\n{\"id\":6,\"a\":1}\n"},
      {3, 10, "{\"id\":5,\"a\":1}\n{\"id\":6,\"a\":1}\n"},
      {3, 1, "{\"id\":5,\"a\":1}\n"},
      {6, 10, ""},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    const size_t taken = TakeRecordsAfter(text, c.after, c.limit, out);
    EXPECT_EQ(out, c.lines) << c.after << " " << c.limit;
    // The return value is the number of lines handed out, each with its newline.
    EXPECT_EQ(taken, static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));
  }
}

TEST(StreamsQuery, Parsing) {
  struct Case {
    const char* query;
    uint32_t maxLimit;
    std::optional<StreamsQuery> parsed;  // nothing: refused
  };
  // A missing limit means 1000, and a limit above maxLimit is lowered to it, so 50000 gives 10000
  // and an empty query under a maximum of 500 gives 500. Zero, signs, trailing letters and numbers
  // beyond 64 bits are refused instead of adjusted, while unknown keys are ignored.
  const Case cases[] = {
      {"", 10000, StreamsQuery{0, 1000}},
      {"after=12", 10000, StreamsQuery{12, 1000}},
      {"after=12&limit=5", 10000, StreamsQuery{12, 5}},
      {"limit=50000", 10000, StreamsQuery{0, 10000}},
      {"", 500, StreamsQuery{0, 500}},
      {"after=18446744073709551615", 10, StreamsQuery{UINT64_MAX, 10}},
      {"limit=99999999999999999999", 10, std::nullopt},
      {"after=18446744073709551616", 10, std::nullopt},
      {"after=-1", 10000, std::nullopt},
      {"after=", 10000, std::nullopt},
      {"after=1x", 10000, std::nullopt},
      {"after=+1", 10000, std::nullopt},
      {"limit=0", 10000, std::nullopt},
      {"limit=ten", 10000, std::nullopt},
      {"other=1", 10000, StreamsQuery{0, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto parsed = ParseStreamsQuery(c.query, c.maxLimit);
    if (c.parsed) {
      // The message after << is evaluated only on failure, when the variant holds the error text.
      // The assertion has to come first, as std::get on the wrong alternative throws.
      ASSERT_TRUE(std::holds_alternative<StreamsQuery>(parsed)) << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<StreamsQuery>(parsed), *c.parsed);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
    }
  }
}

}  // namespace
