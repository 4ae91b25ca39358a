/*
 * Checks the pure rules of the test cycle without starting a program or waiting: how long a test
 * is waited for, how long its trigger may take, and when a run ends in the hand-over. Durations
 * are passed as text, so the tables also cover text that is no number.
 */
#include "controller/measurement_cycle.h"

#include <gtest/gtest.h>

#include <string>

// "$3C" counts as hexadecimal 60, and "abc" as 0, which leaves only the extra wait. 4294966500 is
// beyond a signed 32-bit value but still fits the unsigned one that RunOneTest casts to.
TEST(TestCycleRules, WaitIsTheDurationInMillisecondsPlusTheExtra) {
  EXPECT_EQ(TestWaitMilliseconds("60", 500), 60500);
  EXPECT_EQ(TestWaitMilliseconds("5", 500), 5500);
  EXPECT_EQ(TestWaitMilliseconds("abc", 500), 500);
  EXPECT_EQ(TestWaitMilliseconds("$3C", 500), 60500);
  EXPECT_EQ(TestWaitMilliseconds("4294966", 500), 4294966500LL);
}

TEST(TestCycleRules, HandOverWhereverThePathHoldsTheWord) {
  struct Case {
    const char* path;
    bool handOver;
  } cases[] = {
      {"C:\\Tools\\Linecheck.exe", true},   {"/opt/LINECHECK/tool", true},
      {"/home/u/linecheck-copy/run", true}, {"/opt/lc/run", false},
      {"C:\\Tools\\Line check.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHandOverPath(c.path), c.handOver) << c.path;
}

TEST(TestCycleRules, HandOverOnlyWithAFollowUpDigest) {
  // Only whether the digest is empty matters here, so any text would do.
  const std::string digest(64, 'a');
  struct Case {
    const char* path;
    std::string digest;
    bool handOver;
  } const cases[] = {
      {"/opt/Linecheck/run", digest, true},
      {"/opt/Linecheck/run", "", false},
      {"/opt/lc/run", digest, false},
      {"/opt/lc/run", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandsOver(c.path, c.digest), c.handOver) << c.path << " [" << c.digest << "]";
  }
}

// "-5" is raised to 0 and keeps the bare 60000. The last row, 4294966000 + 60000, exceeds 32 bits
// and needs the 64-bit sum.
TEST(TestCycleRules, TheTestTriggerMayTakeTheTestsDurationLonger) {
  struct Case {
    const char* duration;
    int64_t deadline;
  } const cases[] = {
      {"60", 120000}, {"10", 70000}, {"abc", 60000}, {"-5", 60000}, {"4294966", 4295026000LL},
  };
  for (const Case& c : cases) {
    FetchLimits limits = TestTriggerLimits(c.duration, 60000);
    EXPECT_EQ(limits.deadlineMilliseconds, c.deadline) << c.duration;
    EXPECT_EQ(limits.maxBodyBytes, 1 << 20) << c.duration;
  }
}
