// How the tests read a console: lines as the console shows them, whoever
// wrote them.
#include <gtest/gtest.h>

#include "tests/support/console_text.h"

namespace {

using testsupport::ConsoleLines;

struct Case {
  const char* name;
  std::string output;
  std::vector<std::string> lines;
};

TEST(ConsoleLines, CutAsAConsoleShowsThem) {
  const Case cases[] = {
      {"the programs' CR LF lines",
       "Iperf Ready\r\n\r\nTest Start\r\n",
       {"Iperf Ready", "", "Test Start"}},
      {"colours and a title removed",
       "\x1b]0;title\x07\x1b[93;49mTest Start\r\n\x1b[37;49m",
       {"Test Start"}},
      // iperf's standard error reaches the console directly, with LF alone,
      // between the programs' own lines.
      {"an LF-only line of iperf's standard error",
       "Iperf Ready\r\nbind failed: Address in use\nTest Start\r\n",
       {"Iperf Ready", "bind failed: Address in use", "Test Start"}},
      {"a last line without its end", "Test Stop\r\nPress Y", {"Test Stop", "Press Y"}},
      {"a CR inside a line stays", "a\rb\r\n", {"a\rb"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleLines(c.output), c.lines) << c.name;
}

}  // namespace
