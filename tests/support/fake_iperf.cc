// Stand-in for iperf in the relay's tests: writes the bytes of the script
// file named by RELAY_FAKE_SCRIPT to standard output, then ends. Two bytes
// of the script are directives, not output:
//   0x01     flush, then pause 200 ms
//   0x02 k   flush, then wait (up to 20 s) until the stand-in wget has
//            recorded its k-th run (k one digit), so uploads never overlap
//   0x03     flush; the bytes up to and including the next LF go to
//            standard error, as iperf's warnings do
// Its arguments and working directory go to RELAY_FAKE_RECORD_DIR/iperf.txt.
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

int main(int argc, char** argv) {
  const char* script = std::getenv("RELAY_FAKE_SCRIPT");
  const char* recordDir = std::getenv("RELAY_FAKE_RECORD_DIR");
  if (!script || !recordDir) return 2;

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
