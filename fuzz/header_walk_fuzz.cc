// libFuzzer target for the header walk over the address probe's answer.
// The walk must agree with a plain reading of the rule done here on lines
// split once up front, and what it takes must come from the answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "controller/header_walk.h"

namespace {

// FetchHeaderText never keeps more than this.
constexpr size_t kProbeKeep = 1023;

struct Walk {
  std::string publicAddress;
  std::string networkName;
  int32_t lastLine = 0;
};

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "header_walk_fuzz: %s\n", what);
  __builtin_trap();
}

std::vector<std::string_view> LinesAtCarriageReturns(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string SecondWordOf(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

Walk ReferenceWalk(std::string_view text) {
  const std::vector<std::string_view> lines = LinesAtCarriageReturns(text);
  Walk walk;
  for (;;) {
    ++walk.lastLine;
    std::string_view line =
        static_cast<size_t>(walk.lastLine) <= lines.size() ? lines[walk.lastLine - 1] : "";
    if (line.find("Client-IP-Address") != std::string_view::npos) {
      walk.publicAddress = SecondWordOf(line);
    } else if (line.find("Network") != std::string_view::npos) {
      walk.networkName = SecondWordOf(line);
      return walk;
    }
    if (line.empty()) return walk;
  }
}

bool IsWordFrom(const std::string& word, std::string_view text) {
  return text.find(word) != std::string_view::npos &&
         word.find_first_of(" \r") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kProbeKeep) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  TestSession session;
  session.probeResponse = std::string(text);
  WalkProbeHeaders(session);

  if (!IsWordFrom(session.publicAddress, text) || !IsWordFrom(session.networkName, text)) {
    Finding("a value that is not one word of the answer");
  }
  const Walk expected = ReferenceWalk(text);
  if (session.publicAddress != expected.publicAddress ||
      session.networkName != expected.networkName ||
      session.headerFieldIndex != expected.lastLine) {
    Finding("the walk differs from the rule");
  }
  return 0;
}
