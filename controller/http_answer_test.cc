// Tables for the pure pieces of the HTTP answers: the status test, header
// lines, chunk sizes and the chunked coding.
#include "controller/http_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// The code must match as a whole word, so "2000" and "0200" fail although they contain 200. In
// "200 OK" and "HTTP/1.1200 OK" the second word is "OK", and a double space makes it empty.
TEST(StatusLineTest, OnlyTheCode200Or302IsAccepted) {
  struct Case {
    std::string line;
    bool accepted;
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 OK", true},
      {"HTTP/1.0 200 OK", true},
      {"HTTP/1.1 302 Found", true},
      {"HTTP/1.1 200", true},
      {"HTTP/1.1 404 Not Found", false},
      {"HTTP/1.1 500 has 200 inside", false},
      {"HTTP/1.1 503 302 redirect text", false},
      {"HTTP/1.1 301 Moved Permanently", false},
      {"HTTP/1.1 204 No Content", false},
      {"HTTP/1.1 2000 Odd", false},
      {"HTTP/1.1 0200 Odd", false},
      {"HTTP/1.1  200 OK", false},
      {"200 OK", false},
      {"HTTP/1.1200 OK", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsAcceptedStatusLine(c.line), c.accepted) << c.line;
  }
}

// The name has to start at the first character and include the colon. The row with a leading LF
// shows why ReadAnswerHead must take the LF off with the previous line end.
TEST(HeaderLineTest, TransferEncodingSwitchesOnChunkingWhateverItsValue) {
  struct Case {
    std::string line;
    bool chunked;
  };
  const Case kCases[] = {
      {"Transfer-Encoding: chunked", true},    {"TRANSFER-ENCODING:gzip", true},
      {"transfer-encoding: identity", true},   {"Transfer-Encoding:", true},
      {"X-Transfer-Encoding: chunked", false}, {"Transfer-Encoding chunked", false},
      {" Transfer-Encoding: chunked", false},  {"\nTransfer-Encoding: chunked", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsTransferEncodingLine(c.line), c.chunked) << c.line;
  }
}

TEST(HeaderLineTest, ContentLengthForms) {
  // -1 can mark "not a length line" because the parser never yields a negative number: "-5" stops
  // at the minus sign and gives 0.
  constexpr int64_t kNone = -1;
  struct Case {
    std::string line;
    int64_t length;  // kNone: not a length line
  };
  const Case kCases[] = {
      {"Content-Length: 42", 42},
      {"content-length:42", 42},
      {"CONTENT-LENGTH:   7", 7},
      {"Content-Length:\t9", 9},
      {"Content-Length: 0", 0},
      {"Content-Length: 12abc", 12},
      {"Content-Length: 1 2", 1},
      {"Content-Length: abc", 0},
      {"Content-Length: -5", 0},
      {"Content-Length:", 0},
      {"Content-Length: 99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"Content-Type: text/plain", kNone},
      {"X-Content-Length: 5", kNone},
      {"Content-Length 5", kNone},
  };
  for (const Case& c : kCases) {
    int64_t length = kNone;
    bool isLengthLine = ReadContentLengthLine(c.line, &length);
    EXPECT_EQ(isLengthLine, c.length != kNone) << c.line;
    // The number is compared only for length lines; for others the function leaves its output
    // untouched.
    if (isLengthLine) {
      EXPECT_EQ(length, c.length) << c.line;
    }
  }
}

// Unlike the content length, a size line gets no blanks skipped, so " 5" holds no size. The two
// long rows sit on either side of the limit: 7fffffffffffffff is the largest value that fits, and
// one with 17 digits is refused.
TEST(ChunkSizeTest, HexadecimalUpToTheFirstOtherCharacter) {
  struct Case {
    std::string line;
    int64_t size;
  };
  const Case kCases[] = {
      {"0", 0},
      {"a", 10},
      {"1F", 31},
      {"1f;name=value", 31},
      {"00000010", 16},
      {"800 ", 2048},
      {"7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"10000000000000000", -1},
      {"", -1},
      {"zz", -1},
      {" 5", -1},
      {";ext", -1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ChunkSizeValue(c.line), c.size) << c.line;
  }
}

TEST(AnswerHeadTest, Table) {
  struct Case {
    std::string name;
    std::string received;
    bool complete;
    std::string status;
    BodyMode mode;
    int64_t length;
    size_t bodyStart;
    bool lineFeedPending;
  };
  const std::string kOk = "HTTP/1.1 200 OK\r\n";
  const Case kCases[] = {
      {"length", kOk + "Content-Length: 5\r\n\r\nhello", true, "HTTP/1.1 200 OK", BodyMode::Length,
       5, kOk.size() + 21, false},
      {"chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\n", true, "HTTP/1.1 200 OK",
       BodyMode::Chunked, 0, kOk.size() + 30, false},
      {"chunked governs over a length",
       kOk + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n", true, "HTTP/1.1 200 OK",
       BodyMode::Chunked, 0, kOk.size() + 51, false},
      {"until close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody", true, "HTTP/1.0 200 OK",
       BodyMode::UntilClose, 0, 30, false},
      {"last length wins", kOk + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n", true,
       "HTTP/1.1 200 OK", BodyMode::Length, 7, kOk.size() + 40, false},
      {"lines cut at CR alone", "HTTP/1.1 200 OK\rContent-Length: 3\r\rabc", true,
       "HTTP/1.1 200 OK", BodyMode::Length, 3, 35, false},
      {"empty line's LF not yet here", kOk + "Content-Length: 3\r\n\r", true, "HTTP/1.1 200 OK",
       BodyMode::Length, 3, kOk.size() + 20, true},
      {"status only, no empty line", kOk, false, "", BodyMode::UntilClose, 0, 0, false},
      {"inside a header line", kOk + "Content-Len", false, "", BodyMode::UntilClose, 0, 0, false},
      {"LF line ends are not line ends", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", false, "",
       BodyMode::UntilClose, 0, 0, false},
      {"nothing", "", false, "", BodyMode::UntilClose, 0, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AnswerHead head;
    ASSERT_EQ(ReadAnswerHead(c.received, &head), c.complete);
    // For an incomplete head the other columns are only fillers. They must not be compared: in the
    // status-only row the status line has already been stored when the function returns false.
    if (!c.complete) continue;
    EXPECT_EQ(head.statusLine, c.status);
    EXPECT_EQ(head.mode, c.mode);
    EXPECT_EQ(head.length, c.length);
    EXPECT_EQ(head.bodyStart, c.bodyStart);
    EXPECT_EQ(head.lineFeedPending, c.lineFeedPending);
  }
}

struct DecoderResult {
  std::string body;
  bool done;
  bool failed;
  bool hasData;
};

// Feeds the coded text in pieces of the given size, the last one possibly shorter, and gathers the
// body in one string. The piece size must be above 0, or the loop would not advance.
DecoderResult DecodeInPieces(const std::string& coded, size_t pieceSize) {
  ChunkedBodyDecoder decoder;
  DecoderResult result;
  for (size_t at = 0; at < coded.size(); at += pieceSize) {
    decoder.Feed(std::string_view(coded).substr(at, pieceSize), &result.body);
  }
  result.done = decoder.Done();
  result.failed = decoder.Failed();
  result.hasData = decoder.HasData();
  return result;
}

// Every row must give the same result for each piece size, which exercises the state the decoder
// carries from one Feed to the next. The overlong size line, for instance, is 301 digits, and in
// small pieces it is refused only because the lengths add up across calls. The row with a lone CR
// after the size checks that 'h' is not swallowed in place of a LF.
TEST(ChunkedBodyDecoderTest, SameBodyHoweverTheBytesArrive) {
  struct Case {
    std::string name;
    std::string coded;
    std::string body;
    bool done;
    bool failed;
    bool hasData;
  };
  const Case kCases[] = {
      {"several small chunks", "3\r\nabc\r\n1\r\nd\r\na\r\n0123456789\r\n0\r\n\r\n",
       "abcd0123456789", true, false, true},
      {"extension and trailer", "3;x=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n", "abc", true, false,
       true},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, false, true},
      {"first size 0", "0\r\n\r\n", "", true, false, false},
      {"bytes after the end are ignored", "2\r\nhi\r\n0\r\n\r\nHTTP/1.1 200 OK", "hi", true, false,
       true},
      {"cut inside the data", "5\r\nab", "ab", false, false, true},
      {"cut inside a size line", "2\r\nhi\r\n1", "hi", false, false, true},
      {"no size", "zz\r\nhi", "", false, true, false},
      {"size line too long", std::string(300, '0') + "1\r\nx", "", false, true, false},
      {"size beyond 64 bits", "10000000000000000\r\n", "", false, true, false},
      {"data may hold CR and LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", true, false, true},
      {"size line ended by CR alone", "2\rhi\r\n0\r\r", "hi", true, false, true},
  };
  for (const Case& c : kCases) {
    // Size 1 splits the input at every possible place, including between CR and LF, while 4096 is
    // longer than any row and so delivers it in one call.
    for (size_t pieceSize : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(pieceSize));
      DecoderResult result = DecodeInPieces(c.coded, pieceSize);
      EXPECT_EQ(result.body, c.body);
      EXPECT_EQ(result.done, c.done);
      EXPECT_EQ(result.failed, c.failed);
      EXPECT_EQ(result.hasData, c.hasData);
    }
  }
}

// Checks the count of outstanding data in the middle of a chunk, which the table above does not
// look at.
TEST(ChunkedBodyDecoderTest, LargeChunkAcrossReceives) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  // 1388 in hexadecimal is 4096 + 768 + 128 + 8 = 5000, the length of the data; the two must be
  // changed together.
  std::string coded = "1388\r\n" + data + "\r\n0\r\n\r\n";
  ChunkedBodyDecoder decoder;
  std::string body;
  decoder.Feed(std::string_view(coded).substr(0, 2048), &body);
  // The size line with its CR LF takes 6 of the first 2048 bytes, so 2042 data bytes are decoded
  // and 2958 are still to come.
  EXPECT_EQ(decoder.DataLeftInChunk(), 5000 - (2048 - 6));
  decoder.Feed(std::string_view(coded).substr(2048), &body);
  // Feed appends, so the body holds the data of both calls in order, without a gap at the cut.
  EXPECT_EQ(body, data);
  EXPECT_TRUE(decoder.Done());
  // The count is reported only while chunk data is being read, so it is 0 once the size-0 chunk
  // has ended the body.
  EXPECT_EQ(decoder.DataLeftInChunk(), 0);
}

}  // namespace
