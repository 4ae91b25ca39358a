/*
 * Compares AppendAnswerBytes byte for byte with Beast's own serializer. Make builds an answer,
 * Serialized turns it into the reference bytes, and the tests append the same answer to a string
 * and expect equality. The last test uses literal bytes instead, to show two answers back to back.
 */
#include "test_server/answer_bytes.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <string>

namespace http = boost::beast::http;

namespace {

// What Beast's serializer writes for the same answer: the bytes the
// server wrote before it made its answers itself.
std::string Serialized(const Answer& answer, bool keepAlive, uint64_t contentLength) {
  http::response<http::string_body> response;
  response.result(answer.status);
  response.version(11);
  // The answer's fields go in before keep_alive and content_length add theirs, which gives the
  // order the code under test writes: own fields, Connection, Content-Length.
  for (const auto& [name, value] : answer.fields) response.insert(name, value);
  // For version 11, which is HTTP/1.1, staying open is the default: true adds no field and false
  // adds "Connection: close".
  response.keep_alive(keepAlive);
  response.content_length(contentLength);
  // The length was set by hand and is not worked out again from the body, so a head-only answer
  // can announce bytes that do not follow.
  if (!answer.headOnly) response.body() = answer.body;
  http::response_serializer<http::string_body> serializer(response);
  std::string out;
  boost::system::error_code error;
  // The serializer hands out its output in pieces. Each must be consumed after copying, or the
  // same bytes would come again and the loop would not end.
  while (!serializer.is_done()) {
    serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      serializer.consume(boost::asio::buffer_size(buffers));
    });
    // Returned as text, so a serializer error shows up as a failed comparison with its message in
    // it.
    if (error) return "error: " + error.message();
  }
  return out;
}

Answer Make(unsigned status, std::vector<std::pair<std::string, std::string>> fields,
            std::string body, bool headOnly) {
  Answer answer;
  answer.status = status;
  answer.fields = std::move(fields);
  answer.body = std::move(body);
  answer.headOnly = headOnly;
  return answer;
}

TEST(AnswerBytes, AreTheBytesOfBeastsSerializer) {
  const std::pair<std::string, std::string> plain{"Content-Type", "text/plain; charset=utf-8"};
  struct Case {
    const char* what;
    Answer answer;
    bool keepAlive;
  };
  // The head-only 429 must announce the 18 bytes of its text without sending them. Status 299 has
  // no standard reason, so both sides have to fall back on the same words from Beast.
  const Case cases[] = {
      {"address, HEAD, kept",
       Make(200, {{"Client-IP-Address", "203.0.113.9"}, {"Network", "KELM-FTTX"}, plain}, "", true),
       true},
      {"address, GET, closing",
       Make(200, {{"Client-IP-Address", "2001:db8::1"}, {"Network", "OUTSIDE"}, plain}, "", false),
       false},
      {"health with a body", Make(200, {plain}, "ok\n", false), true},
      {"429 head only, closing",
       Make(429, {plain, {"Retry-After", "37"}}, "too many requests\n", true), false},
      {"431", Make(431, {plain}, "request header fields too large\n", false), false},
      {"405 with Allow", Make(405, {plain, {"Allow", "GET, HEAD"}}, "method not allowed\n", false),
       true},
      {"503 draining", Make(503, {plain}, "draining\n", false), false},
      {"no fields, empty body", Make(404, {}, "", false), true},
      {"a status without a reason of its own", Make(299, {plain}, "x\n", false), true},
  };
  for (const Case& c : cases) {
    // Text already in the buffer shows that the answer is appended and nothing before it is
    // touched.
    std::string out = "left before\n";
    AppendAnswerBytes(out, c.answer, c.keepAlive);
    EXPECT_EQ(out, "left before\n" + Serialized(c.answer, c.keepAlive, c.answer.body.size()))
        << c.what;
  }
}

// The body is empty here and the length comes from the caller, so 300000 can only be the argument.
// The ending check also shows that Content-Length is the last field and that nothing follows the
// blank line.
TEST(AnswerBytes, HeadOfAFileCarriesItsLengthAndNoBody) {
  const Answer answer =
      Make(200, {{"Content-Type", "application/octet-stream"}}, "", /*headOnly=*/true);
  std::string out;
  AppendAnswerBytes(out, answer, true, 300000);
  EXPECT_EQ(out, Serialized(answer, true, 300000));
  EXPECT_TRUE(out.ends_with("\r\nContent-Length: 300000\r\n\r\n")) << out;
}

// The first answer's length of 3 covers "ok\n" exactly, which is how a client finds the next
// status line. The second announces 9 bytes but sends none, and only it carries the Connection
// field.
TEST(AnswerBytes, PipelinedAnswersFollowOneAnother) {
  std::string out;
  AppendAnswerBytes(out, Make(200, {}, "ok\n", false), true);
  AppendAnswerBytes(out, Make(429, {}, "too many\n", true), false);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"
            "HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nContent-Length: 9\r\n\r\n");
}

}  // namespace
