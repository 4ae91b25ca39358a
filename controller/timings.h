// The controller's fixed waits and time-outs, in milliseconds.
#pragma once

#include <cstdint>

struct Timings {
  uint32_t beforeRelay = 1500;         // after the handshake, before the relay starts
  uint32_t beforeFirstTest = 1000;     // after the meter, before the first trigger
  uint32_t afterTest = 500;            // added to the test duration
  uint32_t beforeRepeat = 1000;        // after Y, before the next trigger (see RunTestCycles)
  uint32_t handOver = 90000;           // the follow-up program's run before the end
  uint32_t handshakePoll = 100;        // between two polls of UDP 5001
  uint32_t keyPoll = 50;               // between two looks at the repeat prompt
  uint32_t probeTimeout = 30000;       // address probe: send and receive
  uint32_t fetchTimeout = 10000;       // fetch to file: send and receive
  uint32_t untilCloseTimeout = 1000;   // body without length: each receive
  uint32_t connectTimeout = 30000;     // every request's connect
  uint32_t triggerDeadline = 60000;    // a trigger request; the test's is longer by its duration
  uint32_t downloadDeadline = 900000;  // the follow-up program's download
};

/// The waits in force: the defaults, or shorter ones that tests pass in the
/// test-only environment variable LINECHECK_TEST_TIMINGS
/// ("handOver=200,probeTimeout=2000"); the settings file never changes them.
const Timings& ActiveTimings();
