#include "relay/report_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/child_output.h"

namespace {

struct LineCase {
  const char* line;
  int32_t colour;
  bool finalSummary;
  bool newTest;
};

// Classic 2.0.x lines (the layout the rules were made for) and 2.1.x/2.2.x
// lines. Where the last-five-characters reading alone would misjudge a
// modern line, the comment says so.
const LineCase kLineCases[] = {
    // Classic report lines.
    {"[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms    0/  852 (0%)", 10, false,
     false},
    {"[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms   14/  852 (1.6%)", 12, false,
     false},
    {"[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec", 10, false, false},
    {"[  3]  1.0- 2.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms    0/  852 (0%)", 10, false,
     false},
    {"[  3]  0.0- 1.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms 12345/85200 (14%)", 12, false,
     false},
    {"[  3]  9.0-10.0 sec  1.19 MBytes  10.0 Mbits/sec   0.020 ms  851/  852 (99%)", 12, false,
     false},
    // Classic summaries: the end must be above 2; spaces before it are skipped.
    {"[  3]  0.0-10.0 sec  1.19 MBytes  1.00 Mbits/sec   0.032 ms    0/  850 (0%)", 10, true,
     false},
    {"[  3]  0.0-10.0 sec  11.9 MBytes  10.0 Mbits/sec   0.032 ms   17/ 8510 (0.2%)", 12, true,
     false},
    {"[  3]  0.0- 2.0 sec  2.38 MBytes  10.0 Mbits/sec   0.020 ms    0/ 1702 (0%)", 10, false,
     false},
    {"[  3]  0.0- 3.0 sec  3.57 MBytes  10.0 Mbits/sec   0.020 ms    0/ 2553 (0%)", 10, true,
     false},
    {"[  3]  0.0- 2.5 sec  2.98 MBytes  10.0 Mbits/sec   0.020 ms    0/ 2127 (0%)", 10, false,
     false},
    {"[  3]  0.0-60.0 sec  71.5 MBytes  10.0 Mbits/sec   0.020 ms    0/51020 (0%)", 10, true,
     false},
    // The out-of-order notice: interval 0.0-10.0 but no "/".
    {"[  3]  0.0-10.0 sec  1 datagrams received out-of-order", 7, false, false},
    // Not report lines: grey.
    {"   ", 7, false, false},
    {"[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams", 7, false,
     false},
    {"Server listening on UDP port 5001", 7, false, false},
    {"UDP buffer size: 8.00 MByte (WARNING: requested 10.0 MByte)", 7, false, false},
    {"a/b/c", 7, false, false},
    {"10 sec", 7, false, false},
    // Field 2 on "/" shorter than five characters: judged whole.
    {"sec/12/", 12, false, false},
    {"sec/ 0/", 10, false, false},
    {"x sec/", 10, false, false},
    // Classic new test.
    {"[  3] local 0.0.0.0 port 5001 connected with 203.0.113.1 port 40000", 7, false, true},
    {"local 0.0.0.0", 7, false, true},

    // 2.1.x/2.2.x: the peer line names the real local address.
    {"[  1] local 203.0.113.2 port 5001 connected with 203.0.113.1 port 40000", 7, false, true},
    {"[  1] local 127.0.0.1%lo port 5001 connected with 127.0.0.1 port 44411 (sock=3) (peer 2.1.8)",
     7, false, true},
    {"[  1] local 203.0.113.2 port 5001", 7, false, false},
    // Unpadded counts: the last five characters ("s 14") would read 0.
    {"[  1] 0.00-1.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 14/892 (1.6%)", 12, false, false},
    {"[  1] 0.00-1.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 0/892 (0%)", 10, false, false},
    {"[  1] 0.0000-1.0000 sec  14.3 MBytes   120 Mbits/sec   0.002 ms 519/10702 (4.8%)", 12, false,
     false},
    {"[  1] 1.0000-2.0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)", 10, false,
     false},
    // Six digits: the last five characters ("00000") would read 0.
    {"[  1] 0.0000-4.9960 sec  43.8 MBytes  73.6 Mbits/sec   0.002 ms 100000/760289 (13%)", 12,
     true, false},
    // 2.2.x may add text after the percentage.
    {"[  1] 2.00-3.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 3/892 (0.34%) 0.1/0.0/0.9/0.0 ms",
     12, false, false},
    {"[  1] 2.00-3.00 sec  1.25 MBytes  10.5 Mbits/sec   0.011 ms 0/892 (0%) 0.1/0.0/0.9/0.0 ms",
     10, false, false},
    // Modern summaries, with every ID form.
    {"[  1] 0.00-3.00 sec  3.75 MBytes  10.5 Mbits/sec   0.011 ms 0/2676 (0%)", 10, true, false},
    {"[  1] 0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)", 10, true,
     false},
    {"[ *1] 0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)", 10, true,
     false},
    {"[*1] 0.0000-10.0004 sec  12.5 MBytes  10.5 Mbits/sec   0.001 ms 7/8927 (0.078%)", 12, true,
     false},
    {"[  1] 0.0000-3.0002 sec  43.1 MBytes   120 Mbits/sec   0.000 ms 1371/32103 (4.3%)", 12, true,
     false},
    // The end as the classic layout would round it: 2.9960 shows as 3.0,
    // 2.9449 as 2.9, 2.0007 as 2.0.
    {"[  1] 0.0000-2.9960 sec  3.74 MBytes  10.5 Mbits/sec   0.001 ms 0/2670 (0%)", 10, true,
     false},
    {"[  1] 0.0000-2.9449 sec  3.68 MBytes  10.5 Mbits/sec   0.001 ms 0/2625 (0%)", 10, false,
     false},
    {"[  1] 0.0000-2.0007 sec  2.50 MBytes  10.5 Mbits/sec   0.001 ms 0/1786 (0%)", 10, false,
     false},
    {"[  1] 0.00-2.00 sec  2.50 MBytes  10.5 Mbits/sec   0.001 ms 0/1786 (0%)", 10, false, false},
    // Intervals that do not start at zero, and the out-of-order notice.
    {"[  1] 10.0000-13.0000 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2676 (0%)", 10, false,
     false},
    {"[  1] 0.0100-3.0000 sec  3.74 MBytes  10.5 Mbits/sec   0.001 ms 0/2670 (0%)", 10, false,
     false},
    {"[  1] 0.0000-3.1988 sec  1 datagrams received out-of-order", 7, false, false},
    {"[  1]0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)", 10, false,
     false},
};

TEST(ReportLineTest, EveryLineOfTheTable) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ReportLineColour(c.line), c.colour);
    EXPECT_EQ(IsFinalSummary(c.line), c.finalSummary);
    EXPECT_EQ(IsNewTestLine(c.line), c.newTest);
  }
}

TEST(ReportLineTest, EmptyLineIsGreyAndNothingElse) {
  EXPECT_EQ(ReportLineColour(""), 7);
  EXPECT_FALSE(IsFinalSummary(""));
  EXPECT_FALSE(IsNewTestLine(""));
}

std::vector<std::string> FixtureLines(const std::string& name) {
  std::ifstream in(std::string(RELAY_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Real output of Debian's iperf 2.1.8 (see testdata/README.md), one letter
// per line: '.' grey, 'n' new test (grey), 'g' green, 'r' red, 'G' green
// final summary, 'R' red final summary.
struct FixtureCase {
  const char* file;
  const char* expected;
};

const FixtureCase kFixtures[] = {
    {"iperf218_clean_3s.txt", "....n.gggG."},      {"iperf218_2s.txt", "....n.ggg"},
    {"iperf218_small_loss.txt", "....n.rrrR"},     {"iperf218_six_digit_loss.txt", "....n.rrrrrR"},
    {"iperf218_out_of_order.txt", "....n.g.ggG."},
};

TEST(ReportLineTest, RealIperf218Output) {
  for (const FixtureCase& fixture : kFixtures) {
    std::vector<std::string> lines = FixtureLines(fixture.file);
    const std::string expected = fixture.expected;
    ASSERT_EQ(lines.size(), expected.size()) << fixture.file;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(std::string(fixture.file) + ": " + lines[i]);
      const char kind = expected[i];
      int32_t colour = (kind == 'g' || kind == 'G') ? 10 : (kind == 'r' || kind == 'R') ? 12 : 7;
      EXPECT_EQ(ReportLineColour(lines[i]), colour);
      EXPECT_EQ(IsFinalSummary(lines[i]), kind == 'G' || kind == 'R');
      EXPECT_EQ(IsNewTestLine(lines[i]), kind == 'n');
    }
  }
}

// Real output of the Windows iperf 2.1.8 (Debian's source built with
// mingw-w64, run under Wine; see testdata/README.md): CR LF line ends,
// read through the relay's line cutter in pieces of every size from one
// byte up, so lines split across reads and CRs cut from their LFs are met.
const FixtureCase kWindowsFixtures[] = {
    {"windows_iperf218_two_tests.txt", "....n.gggGn.gggG"},
    {"windows_iperf218_small_loss.txt", "....n.rrrR"},
};

std::string FixtureText(const std::string& name) {
  std::ifstream in(std::string(RELAY_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the relay reads from iperf when the pipe hands over `piece` bytes at a time.
std::vector<std::string> LinesAsRead(const std::string& output, size_t piece) {
  std::vector<std::string> lines;
  std::string buffered, line;
  for (size_t at = 0; at < output.size(); at += piece) {
    buffered += output.substr(at, piece);
    while (TakeBufferedLine(buffered, line)) {
      DropCarriageReturns(line);
      lines.push_back(line);
    }
  }
  EXPECT_EQ(buffered, "") << "every line of the capture ends with a line feed";
  return lines;
}

TEST(ReportLineTest, RealWindowsIperf218OutputThroughThePipe) {
  for (const FixtureCase& fixture : kWindowsFixtures) {
    const std::string output = FixtureText(fixture.file);
    ASSERT_NE(output.find("\r\n"), std::string::npos) << fixture.file << " has CR LF ends";
    const std::string expected = fixture.expected;
    for (size_t piece = 1; piece <= 80; ++piece) {
      SCOPED_TRACE(std::string(fixture.file) + " in pieces of " + std::to_string(piece));
      std::vector<std::string> lines = LinesAsRead(output, piece);
      ASSERT_EQ(lines.size(), expected.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\r'), 0);
        const char kind = expected[i];
        int32_t colour = (kind == 'g' || kind == 'G') ? 10 : (kind == 'r' || kind == 'R') ? 12 : 7;
        EXPECT_EQ(ReportLineColour(lines[i]), colour);
        EXPECT_EQ(IsFinalSummary(lines[i]), kind == 'G' || kind == 'R');
        EXPECT_EQ(IsNewTestLine(lines[i]), kind == 'n');
      }
    }
  }
}

}  // namespace
