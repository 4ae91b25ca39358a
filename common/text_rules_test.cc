/*
 * Table-driven tests that pin down the edge cases of the shared text rules: where number parsing
 * stops, how fields are counted, and which bytes survive the control character filter. Each table
 * is walked with EXPECT checks, so one failing row does not hide the rows after it.
 */
#include "common/text_rules.h"

#include <gtest/gtest.h>

TEST(NumericValue, ReadsDecimalHexAndBinaryLikeTheSharedRule) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"  90x", 90},
      {"-5", -5},
      {"$3C", 60},
      {"%101", 5},
      {"abc", 0},
      {"", 0},
      {"\t+7", 7},
      {"$", 0},
      {"%2", 0},
      {"- 5", 0},
      {"61x", 61},
      {"$3c", 60},
      {"-$10", -16},
      {"%1012", 5},
      {"0060", 60},
      {" 90", 90},
      {"10.5", 10},
      {"$fFz", 255},
      {"++1", 0},
      {"x60", 0},
      // Wraps on overflow: 2^64 + 1 gives 1, 2^63 gives the lowest value.
      {"18446744073709551617", 1},
      {"9223372036854775808", INT64_MIN},
  };
  // The input is quoted in the failure message so that leading blanks and the empty text can be
  // seen.
  for (const Case& c : cases) EXPECT_EQ(NumericValue(c.text), c.expected) << '"' << c.text << '"';
}

// An empty field between or beside separators still counts: "a//b" has "b" as field 3, and "x/"
// has an empty field 2. Field 0 yields an empty text too.
TEST(TextRules, FieldsAreNumberedFromOneAndEmptyBeyondTheLast) {
  struct Case {
    const char* text;
    char separator;
    int n;
    const char* expected;
  } cases[] = {
      {"a/b/c", '/', 1, "a"}, {"a/b/c", '/', 2, "b"}, {"a/b/c", '/', 3, "c"}, {"a/b/c", '/', 4, ""},
      {"abc", '/', 1, "abc"}, {"abc", '/', 2, ""},    {"/x", '/', 1, ""},     {"x/", '/', 2, ""},
      {"a//b", '/', 3, "b"},  {"", '/', 1, ""},       {"a b", '/', 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOn(c.text, c.separator, c.n), c.expected) << c.text << " field " << c.n;
  }
}

TEST(TextRules, LastCharactersAndContains) {
  EXPECT_EQ(LastChars("sec   0.020 ms   14", 5), "   14");
  EXPECT_EQ(LastChars("abc", 5), "abc");
  EXPECT_EQ(LastChars("", 5), "");
  // A plain substring search pays no heed to where an address begins or ends, so the shorter
  // address is found inside the longer one.
  EXPECT_TRUE(Contains("110.1.2.34", "10.1.2.3"));
  EXPECT_FALSE(Contains("KELM-FTTX", "kelm"));
  EXPECT_TRUE(Contains("anything", ""));
  EXPECT_TRUE(ContainsIgnoreCase("/opt/LINECHECK/x", "Linecheck"));
  EXPECT_FALSE(ContainsIgnoreCase("/opt/line-check", "Linecheck"));
  EXPECT_TRUE(EqualsIgnoreCase("IPERF.EXE", "iperf.exe"));
  EXPECT_FALSE(EqualsIgnoreCase("iperf.ex", "iperf.exe"));
  EXPECT_TRUE(StartsWithIgnoreCase("Content-Length: 5", "content-length:"));
  EXPECT_EQ(ToUpperAscii("iperf.exe"), "IPERF.EXE");
}

TEST(TextRules, ControlCharactersAreLeftOutOfOutsideText) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x07"
  // joined to "c" would be read as one escape, \x07c.
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  } const cases[] = {
      {"plain", "[  3]  0.0- 1.0 sec  0/ 852 (0%)", "[  3]  0.0- 1.0 sec  0/ 852 (0%)"},
      {"C0 and DEL",
       "a\x1b[2Jb\x07"
       "c\td\x7f\x01"
       "e",
       "a[2Jbcde"},
      {"one-byte CSI and the other C1 bytes",
       "a\x9b"
       "2Jb\x80\x85\x9f"
       "c",
       "a2Jbc"},
      {"C1 in UTF-8",
       "a\xc2\x9b"
       "2Jb\xc2\x80\xc2\x9f"
       "c",
       "a2Jbc"},
      {"UTF-8 beside C1", "\xc2\xa0\xc3\xa9\xe2\x80\xae\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x80\xae\xf0\x9f\x98\x80"},
      {"Latin-1 letters stay", "caf\xe9 \xff", "caf\xe9 \xff"},
      {"a lead byte without its continuation",
       "\xc2"
       "A\xe2\x80",
       "\xc2"
       "A\xe2"},
      {"overlong C1",
       "\xe0\x82\x9b"
       "x",
       "\xe0x"},
      {"a C2 at the very end", "x\xc2", "x\xc2"},
  };
  // The row's name labels a failure, as the texts themselves hold raw control bytes and are hard
  // to tell apart.
  for (const Case& c : cases) EXPECT_EQ(WithoutControlCharacters(c.text), c.kept) << c.name;
}
