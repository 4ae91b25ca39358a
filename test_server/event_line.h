// One event of the server's log: a JSON object on one line, fields in the
// order they were added. Outside text is escaped byte by byte, so a line
// stays one valid JSON object whatever a client sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class EventLine {
 public:
  explicit EventLine(std::string_view event);
  EventLine& Add(std::string_view key, std::string_view value);
  EventLine& Add(std::string_view key, const char* value) {
    return Add(key, std::string_view(value));
  }
  EventLine& Add(std::string_view key, int64_t value);
  EventLine& Add(std::string_view key, uint64_t value) {
    return Add(key, static_cast<int64_t>(value));
  }
  EventLine& Add(std::string_view key, int value) { return Add(key, static_cast<int64_t>(value)); }
  EventLine& Add(std::string_view key, unsigned value) {
    return Add(key, static_cast<int64_t>(value));
  }
  EventLine& Add(std::string_view key, bool value);
  /// The finished line, without its line end.
  std::string Text() const { return text_ + "}"; }
  /// Appends the finished line and its line end to `out`.
  void AppendLineTo(std::string& out) const;

 private:
  void Key(std::string_view key);
  std::string text_;
};

/// A JSON string literal of bytes: quotes, backslashes, controls and every
/// byte above 0x7e written as \u00XX.
std::string JsonString(std::string_view bytes);
