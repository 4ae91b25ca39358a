#include "test_server/event_line.h"

#include <charconv>
#include <chrono>

namespace {

constexpr int kTens[] = {1, 10, 100, 1000, 10000, 100000};

// Appends `bytes` as a JSON string literal: one pass, no temporaries (an
// event line is written for every answer).
void AppendJsonString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of plain bytes go in whole; only the bytes that need it are
  // written one by one.
  size_t plain = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\') continue;
    out.append(bytes.data() + plain, at - plain);
    plain = at + 1;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  out.append(bytes.data() + plain, bytes.size() - plain);
  out += '"';
}

}  // namespace

std::string JsonString(std::string_view bytes) {
  std::string out;
  AppendJsonString(out, bytes);
  return out;
}

EventLine::EventLine(std::string_view event) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Seconds and six digits of microseconds, without printf: an event line
  // is made for every answer.
  char time[32];
  char* end = std::to_chars(time, time + sizeof(time), micros / 1000000).ptr;
  *end++ = '.';
  const auto fraction = static_cast<int>(micros % 1000000);
  for (int digit = 5; digit >= 0; --digit) {
    end[digit] = static_cast<char>('0' + fraction / kTens[5 - digit] % 10);
  }
  end += 6;
  text_.reserve(192);
  text_ = "{\"time\":";
  text_.append(time, end);
  Add("event", event);
}

void EventLine::Key(std::string_view key) {
  text_ += ',';
  AppendJsonString(text_, key);
  text_ += ':';
}

EventLine& EventLine::Add(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(text_, value);
  return *this;
}

EventLine& EventLine::Add(std::string_view key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

EventLine& EventLine::Add(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

void EventLine::AppendLineTo(std::string& out) const {
  out += text_;
  out += "}\n";
}
