/*
 * Checks the exact text made by JsonString and EventLine: how bytes are escaped, how fields are
 * written and in what order, and how a finished line is appended.
 */
#include "test_server/event_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(EventLine, OutsideTextStaysOneJsonString) {
  struct Case {
    std::string bytes;
    const char* json;
  };
  // Bytes are escaped singly, so c3 a9 gives two escapes; the explicit length of 5 keeps the text
  // after the NUL.
  const Case cases[] = {
      {"plain /ip/", "\"plain /ip/\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nend\r", "\"line\\u000aend\\u000d\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x7f\xff\xc3\xa9", "\"\\u007f\\u00ff\\u00c3\\u00a9\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonString(c.bytes), c.json);
  }
}

TEST(EventLine, FieldsInTheOrderAdded) {
  const std::string text = EventLine("request")
                               .Add("client", "203.0.113.7")
                               .Add("status", 200u)
                               .Add("count", int64_t{-3})
                               .Add("overran", true)
                               .Text();
  // The time changes from run to run, so only its form is matched: digits, a point and six more
  // digits.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"time":[0-9]+\.[0-9]{6},"event":"request","client":"203\.0\.113\.7",)"
                       R"("status":200,"count":-3,"overran":true\})")))
      << text;
}

TEST(EventLine, AppendedAsOneLineWithItsEnd) {
  const EventLine line = EventLine("refused").Add("count", 3u);
  std::string out = "{\"before\":1}\n";
  line.AppendLineTo(out);
  // Text leaves out the line end, so it is added here; what the string held before must stay.
  EXPECT_EQ(out, "{\"before\":1}\n" + line.Text() + "\n");
}

}  // namespace
