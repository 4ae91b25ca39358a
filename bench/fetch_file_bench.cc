// Throughput of FetchToFile, for bench/run_all.py.
//
//   fetch_file_bench URL PATH     one download into PATH (a file or
//                                 /dev/null); prints "bytes N seconds S MBps R"
//
// One download per process, like one curl or wget run, so the script can
// time all three clients the same way from outside.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/socket.h"
#include "controller/http.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL PATH\n", argv[0]);
    return 2;
  }
  if (!StartSocketLibrary()) return 1;
  auto start = std::chrono::steady_clock::now();
  int32_t written = FetchToFile(argv[1], argv[2]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (written <= 0) {
    std::fprintf(stderr, "no body was written\n");
    return 1;
  }
  std::printf("bytes %d seconds %.3f MBps %.1f\n", written, seconds, written / seconds / 1e6);
  return 0;
}
