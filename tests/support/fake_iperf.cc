// Stand-in for iperf in the tests: writes the bytes of the script file named
// by RELAY_FAKE_SCRIPT to standard output, then ends. Some bytes of the
// script are directives, not output:
//   0x01     flush, then pause 200 ms
//   0x02 k   flush, then wait (up to 20 s) until the stand-in wget has
//            recorded its k-th run (k one digit), so uploads never overlap
//   0x03     flush; the bytes up to and including the next LF go to
//            standard error, as iperf's warnings do
// Its arguments and working directory go to RELAY_FAKE_RECORD_DIR/iperf.txt.
// Without a script it is the iperf of a whole run where the real one cannot
// be ended by image name (a Linux iperf under Wine does not show in Wine's
// process list): an iperf 2.1 report of one clean 3-second test, then it
// runs until it is ended.
// Standard C++ only, so it runs the same natively and under Wine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ReportOneCleanTestAndRun() {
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

}  // namespace

int main(int argc, char** argv) {
  const char* script = std::getenv("RELAY_FAKE_SCRIPT");
  const char* recordDir = std::getenv("RELAY_FAKE_RECORD_DIR");
  if (!script) ReportOneCleanTestAndRun();
  if (!recordDir) return 2;

  {
    std::ofstream record(fs::path(recordDir) / "iperf.txt", std::ios::binary);
    record << "cwd=" << fs::current_path().string() << "\n";
    for (int i = 1; i < argc; ++i) record << "arg=" << argv[i] << "\n";
  }

  std::ifstream in(script, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x01') {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (c == '\x02' && i + 1 < bytes.size()) {
      std::fflush(stdout);
      fs::path done = fs::path(recordDir) / ("wget-" + std::string(1, bytes[++i])) / "done";
      for (int wait = 0; wait < 2000 && !fs::exists(done); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (c == '\x03') {
      std::fflush(stdout);
      while (++i < bytes.size()) {
        std::fputc(bytes[i], stderr);
        if (bytes[i] == '\n') break;
      }
      std::fflush(stderr);
    } else {
      std::fputc(c, stdout);
    }
  }
  std::fflush(stdout);
  return 0;
}
