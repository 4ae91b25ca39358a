// Latency of FetchHeaderText, for bench/http_latency.sh.
//
//   fetch_header_bench URL          one request, like one curl run; prints
//                                   nothing, exit 0 when an answer came
//   fetch_header_bench URL COUNT    COUNT requests in this process; prints
//                                   "requests N mean_us X median_us Y"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/socket.h"
#include "controller/http.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [COUNT]\n", argv[0]);
    return 2;
  }
  if (!StartSocketLibrary()) return 1;
  const std::string url = argv[1];
  if (argc < 3) return FetchHeaderText(url).empty() ? 1 : 0;

  const long count = std::strtol(argv[2], nullptr, 10);
  if (count <= 0) return 2;
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    bool answered = !FetchHeaderText(url).empty();
    auto took = std::chrono::steady_clock::now() - start;
    if (!answered) {
      std::fprintf(stderr, "request %ld got no answer\n", i + 1);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  double sum = 0;
  for (double m : micros) sum += m;
  std::sort(micros.begin(), micros.end());
  std::printf("requests %ld mean_us %.0f median_us %.0f\n", count, sum / count,
              micros[micros.size() / 2]);
  return 0;
}
