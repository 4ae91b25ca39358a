/*
 * Joins a program and its arguments into one command line, and cuts such a text apart under two
 * separate sets of rules. The full splitter takes tabs as separators and backslashes as escapes,
 * while the first-parameter scan knows only spaces and quotes. Both walk the text once from left
 * to right and share no state.
 */
#include "common/command_line.h"

std::string BuildCommandLine(std::string_view program, std::string_view arguments) {
  const bool quoted = !program.empty() && program.front() == '"';
  // Sized once and appended to: assigning a literal to the string first
  // makes GCC 12 at -O3 warn about an overlap that cannot happen.
  std::string line;
  // Room for two quotes and the separating space.
  line.reserve(program.size() + arguments.size() + 3);
  if (!quoted) line.push_back('"');
  line.append(program);
  if (!quoted) line.push_back('"');
  if (!arguments.empty()) {
    line.push_back(' ');
    line.append(arguments);
  }
  return line;
}

std::vector<std::string> SplitCommandLineArguments(std::string_view commandLine) {
  std::vector<std::string> arguments;
  size_t i = 0;
  const size_t n = commandLine.size();
  while (true) {
    while (i < n && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
    if (i >= n) break;
    std::string argument;
    bool quoted = false;
    while (i < n) {
      char c = commandLine[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t backslashes = 0;
        while (i < n && commandLine[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && commandLine[i] == '"') {
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote stands for one literal quote.
        if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
          argument += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument += c;
      ++i;
    }
    // Stored even when empty, so "" counts as an argument.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string FirstParameterOfCommandLine(std::string_view commandLine) {
  size_t i = 0;
  const size_t n = commandLine.size();
  for (int token = 0; token < 2; ++token) {
    while (i < n && commandLine[i] == ' ') ++i;
    if (i >= n) return {};
    std::string text;
    if (commandLine[i] == '"') {
      size_t close = commandLine.find('"', i + 1);
      if (close == std::string_view::npos) {
        text = commandLine.substr(i + 1);
        i = n;
      } else {
        text = commandLine.substr(i + 1, close - i - 1);
        // The token ends right here, with no space needed: "x"30 gives x, then 30.
        i = close + 1;
      }
    } else {
      size_t end = commandLine.find(' ', i);
      if (end == std::string_view::npos) end = n;
      text = commandLine.substr(i, end - i);
      i = end;
    }
    if (token == 1) return text;
  }
  return {};
}
