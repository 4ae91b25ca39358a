/*
 * Writes an answer as HTTP/1.1 text by plain appends to the caller's buffer, leaving what it
 * already holds, so pipelined answers can share one buffer.
 */
#include "test_server/answer_bytes.h"

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace http = boost::beast::http;

namespace {

void AppendNumber(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

}  // namespace

void AppendAnswerBytes(std::string& out, const Answer& answer, bool keepAlive,
                       uint64_t contentLength) {
  out += "HTTP/1.1 ";
  AppendNumber(out, answer.status);
  out += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(answer.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : answer.fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  AppendNumber(out, contentLength);
  out += "\r\n\r\n";
  // A head-only answer still announces the length above.
  if (!answer.headOnly) out += answer.body;
}
