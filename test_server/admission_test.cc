/*
 * Checks the two limits on clients: AdmitStream, which decides from its arguments alone, through a
 * table, and RequestRateLimit, which counts requests per address over a one-minute window. The
 * time of each request is passed in, so the tests move through minutes without sleeping.
 */
#include "test_server/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_server/client_limits.h"

namespace {

constexpr uint64_t M = 1'000'000;

TEST(Admission, SlotsAndRateBudget) {
  struct Case {
    const char* what;
    SenderLoad load;
    std::optional<uint64_t> replaced;
    uint64_t rate;
    uint32_t maxStreams;
    uint64_t total;
    Admission expected;
  };
  // Replacing takes the old sender off first: in the full house 4 - 1 + 1 = 4 slots, and 95M - 5M
  // = 90M leaves just room for 10M but not for 11M. The 101M stream must be refused before the
  // budget left is worked out, since 100M - 101M would wrap around. Where the replaced rate
  // exceeds the load, the load counts as 0 and the 200M is refused on its own size.
  const Case cases[] = {
      {"idle server", {0, 0}, {}, 10 * M, 4, 100 * M, Admission::kAdmitted},
      {"last slot", {3, 30 * M}, {}, 10 * M, 4, 100 * M, Admission::kAdmitted},
      {"slots full", {4, 40 * M}, {}, 10 * M, 4, 100 * M, Admission::kNoSlot},
      {"replacing in a full house", {4, 40 * M}, 10 * M, 10 * M, 4, 100 * M, Admission::kAdmitted},
      {"budget exactly used", {9, 90 * M}, {}, 10 * M, 32, 100 * M, Admission::kAdmitted},
      {"budget passed by one bit", {9, 90 * M + 1}, {}, 10 * M, 32, 100 * M, Admission::kNoRate},
      {"one stream faster than the budget", {0, 0}, {}, 101 * M, 32, 100 * M, Admission::kNoRate},
      {"replacing a slow stream by a fast one",
       {2, 95 * M},
       5 * M,
       10 * M,
       32,
       100 * M,
       Admission::kAdmitted},
      {"replacing, still over", {2, 95 * M}, 5 * M, 11 * M, 32, 100 * M, Admission::kNoRate},
      {"a replaced rate above the load never wraps",
       {0, 0},
       5 * M,
       200 * M,
       32,
       100 * M,
       Admission::kNoRate},
      {"one slot only", {1, 1}, {}, 1, 1, 100 * M, Admission::kNoSlot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AdmitStream(c.load, c.replaced, c.rate, c.maxStreams, c.total), c.expected);
  }
}

TEST(RequestRateLimit, SixtyAMinuteThenRetryAfter) {
  RequestRateLimit limit;
  const IpAddress a = *ParseIpAddress("127.0.0.2");
  const IpAddress b = *ParseIpAddress("127.0.0.3");
  const auto start = RequestRateLimit::Clock::time_point{} + std::chrono::hours(1);
  uint32_t retry = 0;
  // The 60 requests fall between 0 and 5.9 seconds, all in the window that the first one opens.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(limit.Allow(a, start + std::chrono::milliseconds(i * 100), 60, retry)) << i;
  }
  // Spent, but not yet told: the next request gets its 429.
  EXPECT_FALSE(limit.Refusing(a, start + std::chrono::seconds(10), 60));
  ASSERT_FALSE(limit.Allow(a, start + std::chrono::seconds(10), 60, retry));
  // The window has run 10 of its 60 seconds, so 50 are left to wait.
  EXPECT_EQ(retry, 50u);
  // Told once: its connections may be closed unread until the window ends.
  EXPECT_TRUE(limit.Refusing(a, start + std::chrono::seconds(10), 60));
  EXPECT_FALSE(limit.Refusing(a, start + std::chrono::seconds(60), 60));
  EXPECT_FALSE(limit.Refusing(b, start + std::chrono::seconds(10), 60));
  // Half a second is left and is told as 1, so a client is not sent back at once with 0. Having
  // asked Refusing about second 60 above did not end the window: this earlier time is still
  // refused.
  ASSERT_FALSE(limit.Allow(a, start + std::chrono::milliseconds(59500), 60, retry));
  EXPECT_EQ(retry, 1u);
  // Another address has its own count.
  EXPECT_TRUE(limit.Allow(b, start + std::chrono::seconds(10), 60, retry));
  // The window ends a minute after its first request.
  EXPECT_TRUE(limit.Allow(a, start + std::chrono::seconds(60), 60, retry));
}

TEST(RequestRateLimit, ForgetsAddressesOfEndedWindows) {
  RequestRateLimit limit;
  const auto start = RequestRateLimit::Clock::time_point{} + std::chrono::hours(1);
  uint32_t retry = 0;
  for (int i = 0; i < 3000; ++i) {
    IpAddress address = *ParseIpAddress("10.0.0.0");
    address.bytes[2] = static_cast<uint8_t>(i / 256);
    address.bytes[3] = static_cast<uint8_t>(i % 256);
    ASSERT_TRUE(limit.Allow(address, start, 1, retry));
  }
  EXPECT_EQ(limit.TrackedAddresses(), 3000u);
  // Past the one-minute window of the first 3000. Nothing asks for a clean-up: the calls to Allow
  // below have to bring it about themselves. If the old addresses stayed, the count would reach
  // 8000.
  const auto later = start + std::chrono::minutes(2);
  for (int i = 0; i < 5000; ++i) {
    IpAddress address = *ParseIpAddress("10.1.0.0");
    address.bytes[2] = static_cast<uint8_t>(i / 256);
    address.bytes[3] = static_cast<uint8_t>(i % 256);
    ASSERT_TRUE(limit.Allow(address, later, 1, retry));
  }
  // The 3000 of two minutes ago are gone.
  EXPECT_LE(limit.TrackedAddresses(), 5000u);
}

}  // namespace
