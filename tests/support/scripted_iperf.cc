// Stands in for iperf where the real one cannot be ended by image name (a
// Linux iperf under Wine does not show in Wine's process list): prints an
// iperf 2.1 report of one clean 3-second test, then runs until it is ended.
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  const char* const report[] = {
      "------------------------------------------------------------",
      "Server listening on UDP port 5001",
      "UDP buffer size: 8.00 MByte (WARNING: requested 10.0 MByte)",
      "------------------------------------------------------------",
      "[  1] local 127.0.0.1 port 5001 connected with 127.0.0.1 port 40000",
      "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams",
      "[  1] 0.0000-1.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 0/892 (0%)",
      "[  1] 1.0000-2.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.012 ms 0/892 (0%)",
      "[  1] 2.0000-3.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.010 ms 0/892 (0%)",
      "[  1] 0.0000-3.0012 sec  3.75 MBytes  10.5 Mbits/sec   0.010 ms 0/2676 (0%)",
  };
  // Like iperf, the report starts once the test's stream arrives.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const char* line : report) {
    std::printf("%s\n", line);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
