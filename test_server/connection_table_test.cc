/*
 * Tests the prefix key, the connection table and the refusal tally by calling them directly, with
 * no sockets or timers. The first two tests run tables of cases, each traced by its address or
 * description so a failure shows which one broke. The other two follow one object through a
 * sequence of calls, where later checks depend on the calls before them.
 */
#include "test_server/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server/refusal_tally.h"

namespace {

// Dereferences the parse result unchecked, so callers must pass a well-formed address.
IpAddress Address(const char* text) { return *ParseIpAddress(text); }

TEST(LimitKey, IPv6CountsByPrefix) {
  struct Case {
    const char* address;
    int prefix;
    const char* key;
  };
  // A prefix of 64 keeps bytes 0 to 7 and clears the rest, 128 returns the address as it is, and
  // IPv4 ignores the prefix.
  const Case cases[] = {
      {"2001:db8:1:2:aaaa::1", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:aaaa::1", 128, "2001:db8:1:2:aaaa::1"},
      {"2001:db8:1:2ff::1", 56, "2001:db8:1:200::"},
      {"203.0.113.7", 64, "203.0.113.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(FormatIpAddress(LimitKey(Address(c.address), c.prefix)), c.key);
  }
}

// Connections opened in order by `clients` ("" for one not yet claimed),
// each in the state given: which is closed for a newcomer.
TEST(ConnectionTable, VictimIsTheBiggestHoldersIdlestOldest) {
  using S = ConnectionState;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, S>> open;
    const char* newcomer;
    int victim;  // index into `open`, -1: none (refuse the newcomer)
  };
  const Case cases[] = {
      {"the holder of most gives its idle one",
       {{"10.0.0.1", S::kWriting},
        {"10.0.0.2", S::kReading},
        {"10.0.0.2", S::kIdle},
        {"10.0.0.2", S::kWriting}},
       "10.0.0.9",
       2},
      {"no idle one: the oldest still reading",
       {{"10.0.0.2", S::kWriting}, {"10.0.0.2", S::kReading}, {"10.0.0.2", S::kReading}},
       "10.0.0.9",
       1},
      {"all writing: the oldest",
       {{"10.0.0.2", S::kWriting}, {"10.0.0.2", S::kWriting}, {"10.0.0.3", S::kIdle}},
       "10.0.0.9",
       0},
      {"the newcomer is the biggest holder: refused",
       {{"10.0.0.2", S::kIdle}, {"10.0.0.2", S::kIdle}, {"10.0.0.3", S::kIdle}},
       "10.0.0.2",
       -1},
      {"as many as the biggest: refused",
       {{"10.0.0.2", S::kIdle}, {"10.0.0.3", S::kIdle}},
       "10.0.0.3",
       -1},
      {"only unclaimed connections: refused", {{"", S::kReading}}, "10.0.0.9", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionTable table;
    std::vector<ConnectionTable::Id> ids;
    for (const auto& [client, state] : c.open) {
      ids.push_back(table.Open());
      if (*client) {
        // The limit of 100 is above what any case opens, so the limit refuses no claim here.
        ASSERT_TRUE(table.Claim(ids.back(), Address(client), 100));
      }
      table.SetState(ids.back(), state);
    }
    const auto victim = table.Victim(Address(c.newcomer));
    if (c.victim < 0) {
      EXPECT_FALSE(victim.has_value());
    } else {
      ASSERT_TRUE(victim.has_value());
      EXPECT_EQ(*victim, ids[c.victim]);
    }
  }
}

TEST(ConnectionTable, CountsClaimsAndReleasesInOnePlace) {
  ConnectionTable table;
  const IpAddress client = Address("10.0.0.2");
  const auto a = table.Open();
  const auto b = table.Open();
  const auto c = table.Open();
  EXPECT_EQ(table.Total(), 3u);
  EXPECT_TRUE(table.Claim(a, client, 2));
  EXPECT_FALSE(table.Claim(a, client, 2)) << "claimed once only";
  EXPECT_TRUE(table.Claim(b, client, 2));
  EXPECT_FALSE(table.Claim(c, client, 2)) << "past the per-client limit";
  EXPECT_EQ(table.Of(client), 2u);
  int closed = 0;
  // The closer erases the entry that holds it while it runs, which works because CloseFromOutside
  // calls a copy.
  table.SetCloser(b, [&] {
    ++closed;
    table.Close(b);
  });
  table.CloseFromOutside(b);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(table.Of(client), 1u);
  table.Close(a);
  table.Close(a);  // twice is harmless
  table.Close(c);
  EXPECT_EQ(table.Total(), 0u);
  EXPECT_EQ(table.Of(client), 0u);
}

TEST(RefusalTally, OneCountPerReasonAndClientThenOther) {
  RefusalTally tally(2);
  for (int i = 0; i < 1000; ++i) tally.Add("rate_limited", Address("10.0.0.2"));
  tally.Add("bad_request", Address("10.0.0.2"));
  tally.Add("rate_limited", Address("10.0.0.3"));
  tally.Add("rate_limited", Address("10.0.0.4"));
  const auto counts = tally.Take();
  ASSERT_EQ(counts.size(), 3u);
  // Added second but expected first: the result does not follow the order of the calls.
  EXPECT_EQ(counts[0].reason, "bad_request");
  EXPECT_EQ(counts[0].count, 1u);
  EXPECT_EQ(counts[1].reason, "rate_limited");
  EXPECT_EQ(counts[1].client, "10.0.0.2");
  EXPECT_EQ(counts[1].count, 1000u);
  EXPECT_EQ(counts[2].client, "other");
  EXPECT_EQ(counts[2].count, 2u);
  EXPECT_TRUE(tally.empty());
  EXPECT_TRUE(tally.Take().empty());
}

}  // namespace
