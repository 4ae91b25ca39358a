// libFuzzer target for the command-line rules. The controller's first
// parameter agrees with a token-by-token reading of its rule; arguments
// quoted the way the Windows runtime expects split back unchanged, also
// behind a program that BuildCommandLine puts in quotes; a parameter
// written after the program is the first parameter again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "command_line_fuzz: %s\n", what);
  __builtin_trap();
}

// Every token of the controller's rule: runs of spaces separate; a token
// that opens with a quote ends at the next quote (both left out), and the
// next one may start right behind it.
std::vector<std::string> ControllerTokens(std::string_view line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) return tokens;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      size_t end = close == std::string_view::npos ? line.size() : close;
      tokens.emplace_back(line.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      size_t end = std::min(line.find(' ', i), line.size());
      tokens.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
}

// The runtime's quoting: bare when nothing needs it, else in quotes with
// backslashes doubled before a quote or the closing quote.
std::string Quote(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::vector<std::string> CutAtZeroBytes(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t zero; (zero = text.find('\0', start)) != std::string_view::npos; start = zero + 1) {
    parts.emplace_back(text.substr(start, zero - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

void CheckFirstParameter(std::string_view line) {
  const std::vector<std::string> tokens = ControllerTokens(line);
  const std::string expected = tokens.size() >= 2 ? tokens[1] : "";
  if (FirstParameterOfCommandLine(line) != expected) Finding("the first parameter differs");
}

void CheckRoundTrips(std::string_view input) {
  // The input cut at zero bytes: a program, then its arguments.
  std::vector<std::string> parts = CutAtZeroBytes(input);
  const std::string program = parts.front();
  const std::vector<std::string> arguments(parts.begin() + 1, parts.end());

  std::string joined;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += Quote(arguments[i]);
  }
  if (SplitCommandLineArguments(joined) != arguments) Finding("quoted arguments split differently");

  // A program in quotes is one argument unless it brings its own quotes or
  // ends in a backslash (which would escape the closing quote).
  if (program.find('"') != std::string::npos || (!program.empty() && program.back() == '\\')) {
    return;
  }
  std::vector<std::string> expected = {program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  if (SplitCommandLineArguments(BuildCommandLine(program, joined)) != expected) {
    Finding("a built command line split differently");
  }

  // The controller's parameter behind the program: bare when it holds no
  // space and does not open with a quote, else in quotes without quotes inside.
  if (arguments.empty()) return;
  const std::string& parameter = arguments.front();
  std::string written;
  if (parameter.find('"') == std::string::npos) {
    written = "\"" + parameter + "\"";
  } else if (parameter.find(' ') == std::string::npos && parameter.front() != '"') {
    written = parameter;
  } else {
    return;
  }
  if (FirstParameterOfCommandLine(BuildCommandLine(program, written + " rest")) != parameter) {
    Finding("a written parameter does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckFirstParameter(input);
  CheckRoundTrips(input);
  return 0;
}
