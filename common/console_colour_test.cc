/*
 * Compares the exact escape bytes for colours and titles, so no terminal is needed.
 */
#include "common/console_colour.h"

#include <gtest/gtest.h>

// For 15 on 4, the bright foreground is 90 + 7, and red moves from Windows bit 4 to ANSI 1, giving
// 40 + 1.
TEST(ConsoleColour, AttributesBecomeAnsiColours) {
  struct Case {
    int foreground, background;
    const char* expected;
  } cases[] = {
      {14, 0, "\x1b[93;49m"}, {12, 0, "\x1b[91;49m"}, {10, 0, "\x1b[92;49m"},
      {7, 0, "\x1b[37;49m"},  {1, 0, "\x1b[34;49m"},  {15, 4, "\x1b[97;41m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiColourSequence(c.foreground, c.background), c.expected) << c.foreground;
  }
}

TEST(ConsoleColour, TitleSequenceDropsControlBytes) {
  EXPECT_EQ(AnsiTitleSequence("Ostra 1.0"), "\x1b]0;Ostra 1.0\x07");
  // The ] is printable and stays; BEL, ESC and LF go.
  EXPECT_EQ(AnsiTitleSequence(std::string("a\x07\x1b]b\nc", 7)), "\x1b]0;a]bc\x07");
  // C1 controls too: the one-byte CSI and the string terminator, also as UTF-8.
  EXPECT_EQ(AnsiTitleSequence("a\x9b"
                              "2Jb\x9c"
                              "c\xc2\x9b"
                              "31md\xc2\x9c"),
            "\x1b]0;a2Jbc31md\x07");
}
