// Test support: the files and texts the tests read and compare: whole
// files read and written byte for byte, CR LF lines, lines and texts in
// order. Header-only and standard C++, so the Windows tests use it too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

/// The file's bytes; nullopt when it cannot be opened.
inline std::optional<std::string> ReadFileIfAny(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

/// The file's bytes; empty when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
  return ReadFileIfAny(path).value_or("");
}

/// Replaces the file's content with `bytes`.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// The lines, each ended with CR LF, as the programs write them.
inline std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

/// How often `part` occurs in `text` (overlaps counted).
inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

/// Success when the whole lines `wanted` appear in `lines` in this order
/// (others may stand between); the failure names the first one missing.
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& want : wanted) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) {
      ::testing::AssertionResult failure = ::testing::AssertionFailure();
      failure << "missing in order: '" << want << "' in these lines:\n";
      for (const std::string& line : lines) failure << "  [" << line << "]\n";
      return failure;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

/// Success when the pieces `wanted` appear in `text` in this order, each
/// after the end of the one before (anything may stand between).
inline ::testing::AssertionResult TextsInOrder(const std::string& text,
                                               const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& want : wanted) {
    const size_t found = text.find(want, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure()
             << "missing in order: '" << want << "' after byte " << at << " of:\n"
             << text;
    }
    at = found + want.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
