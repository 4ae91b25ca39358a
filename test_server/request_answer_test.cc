/*
 * Runs tables of requests through the real settings parser, the answer code, the target splitter
 * and the head parser, without a socket. A row pairs a request with the status, action and details
 * expected back, and the main table adds a named server state. Two settings texts and ViewOf
 * supply the server side, so the load figures make sense only next to the limits in TestSettings.
 * The later tests cover the address fields, stream records, early refusals, path labels, query
 * decoding and head reading.
 */
#include "test_server/request_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "test_server/request_head.h"
#include "test_server/request_target.h"

namespace {

// The limits are chosen to be hit one at a time: two slots, and a total of 150M that holds one
// 100M stream but not two. The second network names no rate, which leaves it the general 10M.
ServerSettings TestSettings() {
  auto parsed = ParseServerSettings(
      "network=KELM-FTTX 203.0.113.0/24 rate=100M\n"
      "network=ONE 198.51.100.7/32\n"
      "rate=10M\n"
      "max_test_seconds=300\n"
      "max_streams=2\n"
      "total_rate=150M\n"
      "follow_up=/srv/Quickrate.exe\n");
  // Throws if the text above did not parse, so a broken setting fails the test here and not as a
  // puzzling answer later.
  return std::get<ServerSettings>(parsed);
}

// Takes the first field of that exact name. The "(none)" result keeps a missing field apart from
// one that is present but empty.
std::string Field(const Answer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.fields) {
    if (key == name) return value;
  }
  return "(none)";
}

// The first address lies in the /24 above and the second in neither network. The loopback one is
// let in to the metrics although TestSettings lists no source for them, so those rows depend on
// the parser's default.
constexpr const char* kOn = "203.0.113.9";
constexpr const char* kOff = "192.0.2.1";
constexpr const char* kMetrics = "127.0.0.1";

// What the server holds when a request comes, in the table below.
enum class Held { kIdle, kSlotsFull, kSlotsFullOwnSender, kBudgetUsed, kDraining };

// The view keeps a reference to `settings`, so the caller's object must outlive it. The 7 differs
// from the default of 30, which shows that Retry-After comes from the view.
ServerView ViewOf(const ServerSettings& settings, Held held) {
  const uint64_t r100 = 100ull << 20;
  ServerView view{settings, {}, std::nullopt, 7, false};
  switch (held) {
    case Held::kIdle:
      break;
    case Held::kSlotsFull:
      // 20M in use plus 100M asked for stays below 150M, so the slot count alone must cause this
      // refusal.
      view.load = {2, 20 << 20};
      break;
    case Held::kSlotsFullOwnSender:
      // The same two slots, but one stream of 100M is the client's own. Setting that aside leaves
      // a free slot and the whole budget, so the start is expected to pass.
      view.load = {2, r100};
      view.clientStreamBitsPerSecond = r100;
      break;
    case Held::kBudgetUsed:
      view.load = {1, r100};
      break;
    case Held::kDraining:
      view.draining = true;
      break;
  }
  return view;
}

// The duration rows cover decoding and number reading together: %243C becomes $3C, which is
// hexadecimal for 60, and %25101 becomes %101, binary for 5. 4294966 is a valid number but is cut
// to max_test_seconds, 300.
TEST(AnswerRequest, Table) {
  const ServerSettings settings = TestSettings();
  using enum Held;
  using enum RequestAction;
  struct Case {
    const char* method;
    const char* target;
    const char* client;
    Held held;
    unsigned status;
    RequestAction action;
    uint32_t seconds;  // for kStartStream
    // Empty for answers that are not counted as a refusal, such as 404, 405 and the 403 of the
    // metrics. The checks below also use it to tell the two kinds of 503 apart.
    const char* refusal;
  };
  // t is read by the controller's rule, which wraps at 64 bits: 2^64 + 5 is 5.
  const Case cases[] = {
      {"GET", "/iperftest.php?v=1.0&t=60", kOn, kIdle, 200, kStartStream, 60, ""},
      {"GET", "/iperftest.php?v=1.0&t=%243C", kOn, kIdle, 200, kStartStream, 60, ""},
      {"GET", "/iperftest.php?v=1.0&t=+90x", kOn, kIdle, 200, kStartStream, 90, ""},
      {"GET", "/iperftest.php?v=1.0&t=%25101", kOn, kIdle, 200, kStartStream, 5, ""},
      {"GET", "/iperftest.php?v=1.0&t=4294966", kOn, kIdle, 200, kStartStream, 300, ""},
      {"GET", "/iperftest.php?v=1.0&t=99999999999999999999999", kOn, kIdle, 200, kStartStream, 300,
       ""},
      {"GET", "/iperftest.php?v=1.0&t=18446744073709551621", kOn, kIdle, 200, kStartStream, 5, ""},
      {"GET", "/iperftest.php?t=5&t=6", kOn, kIdle, 200, kStartStream, 5, ""},
      {"GET", "/iperftest.php?v=1.0&t=0", kOn, kIdle, 400, kNone, 0, "bad_duration"},
      {"GET", "/iperftest.php?v=1.0&t=-5", kOn, kIdle, 400, kNone, 0, "bad_duration"},
      {"GET", "/iperftest.php?v=1.0&t=abc", kOn, kIdle, 400, kNone, 0, "bad_duration"},
      {"GET", "/iperftest.php?v=1.0", kOn, kIdle, 400, kNone, 0, "bad_duration"},
      {"GET", "/iperftest.php?v=1.0&t=60", kOff, kIdle, 403, kNone, 0, "outside"},
      {"GET", "/iperftest.php?v=1.0&t=60", kOn, kSlotsFull, 503, kNone, 0, "capacity"},
      {"GET", "/iperftest.php?v=1.0&t=60", kOn, kSlotsFullOwnSender, 200, kStartStream, 60, ""},
      {"GET", "/iperftest.php?v=1.0&t=60", kOn, kBudgetUsed, 503, kNone, 0, "capacity"},
      {"GET", "/iperftest.php?v=1.0&t=60", "198.51.100.7", kBudgetUsed, 200, kStartStream, 60, ""},
      {"GET", "/iperftest.php?v=1.0&t=60", kOn, kDraining, 503, kNone, 0, "draining"},
      {"HEAD", "/iperftest.php?v=1.0&t=60", kOn, kIdle, 405, kNone, 0, ""},
      {"POST", "/iperftest.php?v=1.0&t=60", kOn, kIdle, 405, kNone, 0, ""},
      {"GET", "/iperfkill.php?v=1.0", kOn, kIdle, 200, kEndStreamAndProbe, 0, ""},
      {"GET", "/iperfkill.php?v=1.0", kOff, kIdle, 403, kNone, 0, "outside"},
      {"GET", "/iperfkill.php?v=1.0", kOn, kDraining, 503, kNone, 0, "draining"},
      {"DELETE", "/iperfkill.php", kOn, kIdle, 405, kNone, 0, ""},
      {"HEAD", "/ip/", kOff, kIdle, 200, kNone, 0, ""},
      {"GET", "/ip/", kOn, kDraining, 200, kNone, 0, ""},
      {"PUT", "/ip/", kOn, kIdle, 405, kNone, 0, ""},
      {"GET", "/ip", kOn, kIdle, 404, kNone, 0, ""},
      {"GET", "/IP/", kOn, kIdle, 404, kNone, 0, ""},
      {"GET", "http://example.net/ip/", kOn, kIdle, 404, kNone, 0, ""},
      {"GET", "/dl/Quickrate.exe", kOff, kIdle, 200, kSendFollowUp, 0, ""},
      {"HEAD", "/dl/Quickrate.exe", kOff, kIdle, 200, kSendFollowUp, 0, ""},
      {"GET", "/dl/../Quickrate.exe", kOff, kIdle, 404, kNone, 0, ""},
      {"GET", "/metrics", kMetrics, kIdle, 200, kSendMetrics, 0, ""},
      {"GET", "/metrics", kOn, kIdle, 403, kNone, 0, ""},
      {"GET", "/healthz", kOff, kIdle, 200, kNone, 0, ""},
      {"GET", "/healthz", kOff, kDraining, 503, kNone, 0, ""},
      {"GET", "/", kOn, kIdle, 404, kNone, 0, ""},
      {"BREW", "/nowhere", kOn, kIdle, 404, kNone, 0, ""},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so this text is what names the failing one.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.client);
    // The address is dereferenced unchecked, so a row must hold a valid one. Method and target are
    // views of the row's literals, which outlive the call.
    const RequestFacts request{c.method, c.target, *ParseIpAddress(c.client)};
    const Answer answer = AnswerRequest(request, ViewOf(settings, c.held));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.action, c.action);
    EXPECT_EQ(answer.refusal, c.refusal);
    // Holds for refused HEAD requests as well, such as the 405 on the test path.
    EXPECT_EQ(answer.headOnly, std::string(c.method) == "HEAD");
    // A limit reached ends the connection with the answer.
    EXPECT_EQ(answer.close, c.status == 503 && *c.refusal != '\0');
    if (c.action == kStartStream) {
      EXPECT_EQ(answer.stream.seconds, c.seconds);
      // Looked up by address instead of listed in the row; the null check has to stop the test
      // before the pointer is used.
      const NetworkRule* network = NetworkOf(settings, request.client);
      ASSERT_NE(network, nullptr);
      EXPECT_EQ(answer.stream.rate, network->rate);
      EXPECT_EQ(answer.stream.network, network->name);
    }
    // /healthz while draining is a 503 too, but has no refusal and so no Retry-After to look for.
    if (c.status == 503 && answer.refusal != "") {
      EXPECT_EQ(Field(answer, "Retry-After"), "7");
    }
    if (c.status == 405) {
      EXPECT_NE(Field(answer, "Allow"), "(none)");
    }
  }
}

// Order matters here, so the fields are read by index and not through Field. Addresses in no
// network, the IPv6 one included, must still get a name in second place.
TEST(AnswerRequest, AddressProbeNamesClientThenNetworkFirst) {
  const ServerSettings settings = TestSettings();
  struct Case {
    const char* client;
    const char* network;
  };
  const Case cases[] = {
      {kOn, "KELM-FTTX"}, {"198.51.100.7", "ONE"}, {kOff, "OUTSIDE"}, {"2001:db8::1", "OUTSIDE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    for (const char* method : {"HEAD", "GET"}) {
      // The request and view are temporaries that end with this statement; the answer holds its
      // own strings and can be read afterwards.
      const Answer answer = AnswerRequest({method, "/ip/", *ParseIpAddress(c.client)},
                                          ServerView{settings, {}, std::nullopt, 7, false});
      // Stops the test before the indexing below could run past the end.
      ASSERT_GE(answer.fields.size(), 2u);
      // The names are spelled out instead of taken from the constants, so a changed header name
      // fails here.
      EXPECT_EQ(answer.fields[0].first, "Client-IP-Address");
      EXPECT_EQ(answer.fields[0].second, c.client);
      EXPECT_EQ(answer.fields[1].first, "Network");
      EXPECT_EQ(answer.fields[1].second, c.network);
    }
  }
}

TEST(AnswerRequest, StreamRecordsForTheOperatorOnly) {
  auto parsed = ParseServerSettings(
      "network=KELM-FTTX 203.0.113.0/24\n"
      "records_dir=/var/lib/linecheck-test-server\n"
      "records_max_limit=5000\n");
  const ServerSettings keeping = std::get<ServerSettings>(parsed);
  // TestSettings sets no records directory, which gives loopback a 404 and others still a 403.
  const ServerSettings notKeeping = TestSettings();
  struct Case {
    const char* method;
    const char* target;
    const char* client;
    bool keeping;
    unsigned status;
    // Compared for status 200 alone. Without a query they are 0 and 1000, and a limit of 99999 is
    // cut to the 5000 set above.
    uint64_t after;
    uint32_t limit;
  };
  const Case cases[] = {
      {"GET", "/streams", "127.0.0.1", true, 200, 0, 1000},
      {"GET", "/streams?after=12&limit=50", "127.0.0.9", true, 200, 12, 50},
      {"GET", "/streams?after=12&limit=50", "::1", true, 200, 12, 50},
      {"HEAD", "/streams?limit=99999", "127.0.0.1", true, 200, 0, 5000},
      {"GET", "/streams", kOn, true, 403, 0, 0},
      {"GET", "/streams", "::2", true, 403, 0, 0},
      {"GET", "/streams?after=x", kOn, true, 403, 0, 0},
      {"GET", "/streams?after=x", "127.0.0.1", true, 400, 0, 0},
      {"GET", "/streams?limit=0", "127.0.0.1", true, 400, 0, 0},
      {"GET", "/streams?after=-1", "127.0.0.1", true, 400, 0, 0},
      {"POST", "/streams", "127.0.0.1", true, 405, 0, 0},
      {"GET", "/streams", "127.0.0.1", false, 404, 0, 0},
      {"GET", "/streams", kOn, false, 403, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.client);
    // Both settings are const objects of one type, so the choice between them yields a reference
    // to one of them and not a copy that the view would outlast.
    const Answer answer =
        AnswerRequest({c.method, c.target, *ParseIpAddress(c.client)},
                      ServerView{c.keeping ? keeping : notKeeping, {}, std::nullopt, 7, false});
    EXPECT_EQ(answer.status, c.status);
    // The label is expected on refusals too, 405 included, so these requests are not counted as
    // "other".
    EXPECT_EQ(answer.pathLabel, "/streams");
    EXPECT_EQ(answer.refusal, "");
    if (c.status == 200) {
      EXPECT_EQ(answer.action, RequestAction::kSendStreams);
      EXPECT_EQ(Field(answer, "Content-Type"), "application/x-ndjson");
      EXPECT_EQ(answer.records, (StreamsQuery{c.after, c.limit}));
    } else {
      EXPECT_EQ(answer.action, RequestAction::kNone);
    }
  }
}

TEST(AnswerRequest, RateLimitedAndBadHeads) {
  // The 42 has to come back as Retry-After, and the label must be the path without its query.
  const Answer limited = AnswerRateLimited({"GET", "/iperftest.php?t=5", *ParseIpAddress(kOn)}, 42);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(Field(limited, "Retry-After"), "42");
  EXPECT_EQ(limited.refusal, "rate_limited");
  EXPECT_TRUE(limited.close) << "a refused client connects again";
  EXPECT_EQ(limited.action, RequestAction::kNone);
  EXPECT_EQ(limited.pathLabel, "/iperftest.php");

  EXPECT_EQ(AnswerBadHead(HeadProblem::kTooLarge).status, 431u);
  EXPECT_TRUE(AnswerBadHead(HeadProblem::kTooLarge).close);
  EXPECT_EQ(AnswerBadHead(HeadProblem::kMalformed).status, 400u);
  EXPECT_TRUE(AnswerBadHead(HeadProblem::kMalformed).close);
}

// Text from a client must not become a label of its own, so unknown and empty paths share one.
TEST(AnswerRequest, PathLabelsAreBounded) {
  EXPECT_EQ(PathLabel("/ip/"), "/ip/");
  EXPECT_EQ(PathLabel("/metrics"), "/metrics");
  EXPECT_EQ(PathLabel("/anything/else"), "other");
  EXPECT_EQ(PathLabel(""), "other");
}

// Names are matched whole and after decoding: "tt" is not "t", but "%74" is. A field without "="
// counts as present with an empty value, while broken escapes such as "%2" and "%zz1" stay as they
// are.
TEST(RequestTarget, QueryValues) {
  struct Case {
    const char* query;
    const char* name;
    const char* value;  // nullptr: none
  };
  const Case cases[] = {
      {"v=1.0&t=60", "t", "60"}, {"t=%243C", "t", "$3C"}, {"t=+5", "t", " 5"},
      {"t=%2", "t", "%2"},       {"t=%zz1", "t", "%zz1"}, {"t", "t", ""},
      {"v=1.0", "t", nullptr},   {"%74=9", "t", "9"},     {"tt=1&t=2", "t", "2"},
      {"", "t", nullptr},        {"t=1&t=2", "t", "1"},   {"t=a%00b", "t", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto value = QueryValue(c.query, c.name);
    // A zero byte would end the table's C string early, so this row leaves its value null and is
    // compared here with an explicit length of 3.
    if (std::string(c.query) == "t=a%00b") {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, std::string("a\0b", 3));
    } else if (!c.value) {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, c.value);
    }
  }
  EXPECT_EQ(SplitTarget("/iperftest.php?v=1.0&t=5").path, "/iperftest.php");
  EXPECT_EQ(SplitTarget("/iperftest.php?v=1.0&t=5").query, "v=1.0&t=5");
  EXPECT_EQ(SplitTarget("/ip/").query, "");
}

TEST(RequestHead, ReadWithTheSessionsLimits) {
  struct Case {
    std::string bytes;
    bool complete;
    // Empty together with complete == false means that the head is merely unfinished, as in the
    // row that lacks its blank line.
    std::optional<HeadProblem> problem;
    const char* method;
    const char* target;
  };
  // As long as the whole limit, so the request line and field name push the head past it, with or
  // without the closing blank line.
  const std::string big(kHeadLimit, 'a');
  const Case cases[] = {
      {"HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: 203.0.113.1\r\n\r\n", true, {}, "HEAD", "/ip/"},
      {"GET /iperfkill.php?v=1.0 HTTP/1.1\r\nAccept: */*\r\nHost: h:81\r\nConnection: "
       "close\r\n\r\n",
       true,
       {},
       "GET",
       "/iperfkill.php?v=1.0"},
      {"GET /ip/ HTTP/1.1\r\nHost: h\r\n", false, {}, "", ""},
      {"GET /ip/ HTTP/1.1\r\nX: " + big + "\r\n\r\n", false, HeadProblem::kTooLarge, "", ""},
      {"GET /ip/ HTTP/1.1\r\nX: " + big, false, HeadProblem::kTooLarge, "", ""},
      {"GET /ip/ HTTP/9.9\r\n\r\n", false, HeadProblem::kMalformed, "", ""},
      {"G@T /ip/ HTTP/1.1\r\n\r\n", false, HeadProblem::kMalformed, "", ""},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\nGET /ip/ HTTP/1.1\r\n\r\n", false,
       HeadProblem::kMalformed, "", ""},
      {"GET /ip/ HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, HeadProblem::kMalformed, "", ""},
  };
  for (const Case& c : cases) {
    // Cut short because two rows are longer than 8192 bytes.
    SCOPED_TRACE(c.bytes.substr(0, 60));
    const ParsedHead head = ParseRequestHead(c.bytes);
    EXPECT_EQ(head.complete, c.complete);
    EXPECT_EQ(head.problem, c.problem);
    if (c.complete) {
      EXPECT_EQ(head.method, c.method);
      EXPECT_EQ(head.target, c.target);
    }
  }
  // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes by default.
  EXPECT_TRUE(ParseRequestHead("GET / HTTP/1.1\r\nHost: h\r\n\r\n").keepAlive);
  EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nConnection: close\r\n\r\n").keepAlive);
  EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.0\r\n\r\n").keepAlive);
  EXPECT_TRUE(ParseRequestHead("GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody").bodyFollows);
}

}  // namespace
