/*
 * Each test runs a table of inputs through one function of command_line.h and compares the exact
 * result.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

TEST(CommandLine, ProgramIsQuotedOnceAndArgumentsFollowOneSpace) {
  struct Case {
    const char* program;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"netstat", "-e", "\"netstat\" -e"},
      {"ipconfig", "", "\"ipconfig\""},
      {"\"C:\\tools\\iperf.exe\"", "-sui1 -w10M", "\"C:\\tools\\iperf.exe\" -sui1 -w10M"},
      {"C:\\Program Files\\x.exe", "", "\"C:\\Program Files\\x.exe\""},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildCommandLine(c.program, c.arguments), c.expected);
}

TEST(CommandLine, SplitsLikeTheWindowsRuntime) {
  using Args = std::vector<std::string>;
  // In a\\b no quote follows, so both backslashes stay; in "x\\" they halve to one and the quote
  // closes. The three quotes ending the "say" row are a doubled one, kept as a single quote, and
  // then the closing one.
  struct Case {
    const char* line;
    Args expected;
  } cases[] = {
      {"\"wget\" -qONUL --post-file=duvorada.log --header=\"Content-Type: a; b\" http://h/p",
       {"wget", "-qONUL", "--post-file=duvorada.log", "--header=Content-Type: a; b", "http://h/p"}},
      {"a\tb  c", {"a", "b", "c"}},
      {R"(a\\b c\"d)", {R"(a\\b)", "c\"d"}},
      {R"("x\\" y)", {"x\\", "y"}},
      {R"("" z)", {"", "z"}},
      {R"("say ""hi""")", {"say \"hi\""}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLineArguments(c.line), c.expected) << c.line;
}

TEST(CommandLine, FirstParameterByTheControllersRule) {
  // A quote groups only at the start of a token, so a"b"c keeps its quotes. A tab does not
  // separate: Linecheck.exe, tab, 30 is all one token, the program, and no parameter is left.
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"Linecheck.exe 30", "30"},
      {"\"C:\\My Tools\\Linecheck.exe\" 30 40", "30"},
      {"\"C:\\x\\Linecheck.exe\"30", "30"},
      {"Linecheck.exe", ""},
      {"Linecheck.exe   ", ""},
      {"Linecheck.exe \"\"", ""},
      {"Linecheck.exe \" 90\"", " 90"},
      {"Linecheck.exe \"open", "open"},
      {"Linecheck.exe a\"b\"c", "a\"b\"c"},
      {"Linecheck.exe\t30", ""},
      {"Linecheck.exe x\t30", "x\t30"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstParameterOfCommandLine(c.line), c.expected) << c.line;
}
