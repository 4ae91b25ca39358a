/*
 * Picks apart captured console output for the tests' assertions. Line cutting and the prompt check
 * work on text whose escapes were stripped first, while the searches for titles and foreign
 * escapes scan the raw bytes, because the escapes are what they look for.
 */
#include "tests/support/console_text.h"

#include <algorithm>
#include <iterator>
#include <regex>

namespace testsupport {

std::string StripEscapes(const std::string& text) {
  // Colours and titles, and the cursor sequences a Windows console under
  // Wine adds on a terminal.
  static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07");
  return std::regex_replace(text, escapes, "");
}

std::vector<std::string> ConsoleLines(const std::string& output) {
  std::vector<std::string> lines;
  std::string text = StripEscapes(output);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t length = end - start;
    // The length check keeps an empty line from looking at the byte before its start. Only one CR
    // goes, so "a\r\r\n" yields "a\r".
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.push_back(text.substr(start, length));
    start = end + 1;
  }
  return lines;
}

namespace {

bool IsControlByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::vector<std::string> ForeignEscapes(const std::string& output) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  std::vector<std::string> foreign;
  for (size_t at = output.find('\x1b'); at != std::string::npos; at = output.find('\x1b', at + 1)) {
    std::smatch match;
    std::string rest = output.substr(at, 16);
    // match_continuous ties the match to this ESC; otherwise a valid colour later in the 16 bytes
    // would excuse a foreign sequence before it.
    if (std::regex_search(rest, match, colour, std::regex_constants::match_continuous)) continue;
    if (output.compare(at, 4, "\x1b]0;") == 0) {
      size_t end = output.find('\x07', at);
      std::string text = output.substr(at + 4, end == std::string::npos ? end : end - at - 4);
      if (end != std::string::npos && std::none_of(text.begin(), text.end(), IsControlByte)) {
        at = end;
        continue;
      }
    }
    foreign.push_back("at byte " + std::to_string(at) + ": " + output.substr(at, 24));
  }
  return foreign;
}

bool PromptAfterReportShown(const std::string& output, const std::string& prompt) {
  static const std::regex fromTheStart(R"(\] +0\.0+-)");
  const std::string text = StripEscapes(output);
  if (text.find(prompt) == std::string::npos) return false;
  auto lines = std::sregex_iterator(text.begin(), text.end(), fromTheStart);
  // Intervals 0.0000-1.0000, 1.0000-2.0000 and the summary 0.0000-2.0000 give two matches; before
  // the summary there is only one.
  return std::distance(lines, std::sregex_iterator()) >= 2;
}

std::vector<std::string> Titles(const std::string& output) {
  std::vector<std::string> titles;
  for (size_t at = output.find("\x1b]0;"); at != std::string::npos;
       at = output.find("\x1b]0;", at + 1)) {
    size_t end = output.find('\x07', at);
    // A title without its BEL is left out, and no later one can be complete either.
    if (end == std::string::npos) break;
    titles.push_back(output.substr(at + 4, end - at - 4));
  }
  return titles;
}

}  // namespace testsupport
