// Reading an HTTP answer: the status test, the header block and the chunked
// body coding. Pure text rules without I/O, so they are tested and fuzzed
// on their own; controller/http.cc feeds them the received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The most the header block of a fetch may take, status line included.
constexpr size_t kAnswerHeadLimit = 2048;

/// True when the status code, the second word of the status line
/// ("HTTP/1.1 200 OK"), is exactly 200 or 302. Digits elsewhere in the line
/// (a reason text such as "500 has 200 inside") do not count.
bool IsAcceptedStatusLine(std::string_view statusLine);

/// True for a header line that begins with "transfer-encoding:" (letter case
/// ignored): it switches on chunked reading whatever its value says.
bool IsTransferEncodingLine(std::string_view line);

/// For a header line that begins with "content-length:" (letter case
/// ignored): true, and `length` gets the decimal number after the colon
/// (leading blanks skipped, ending at the first non-digit; no digits give 0).
bool ReadContentLengthLine(std::string_view line, int64_t* length);

/// The hexadecimal number at the start of a chunk-size line, ending at the
/// first non-hex character (chunk extensions are ignored). -1 when the
/// line holds no hex digit or the number does not fit.
int64_t ChunkSizeValue(std::string_view line);

enum class BodyMode {
  Length,      // Content-Length gave the body's size
  Chunked,     // Transfer-Encoding: chunked coding
  UntilClose,  // neither: the body ends when the peer closes or falls silent
};

struct AnswerHead {
  std::string statusLine;
  BodyMode mode = BodyMode::UntilClose;
  int64_t length = 0;    // with BodyMode::Length
  size_t bodyStart = 0;  // offset of the body's first byte in the received bytes
  // The empty line's CR was the last byte held: a LF that arrives next still
  // belongs to that line end, not to the body.
  bool lineFeedPending = false;
};

/// Reads the status line and the header lines of `received` (lines cut at
/// CR; a LF right after a CR belongs to the line end). False while the
/// empty line that ends the block has not arrived.
///
/// An answer that carries both a length and chunked coding is read as
/// chunked: the length then counts the coded bytes, not the body's.
bool ReadAnswerHead(std::string_view received, AnswerHead* head);

/// Decodes a chunked body fed in pieces as they are received. Sizes in
/// hexadecimal on a line of their own; the two bytes after each chunk's data
/// (its CR LF) are skipped unread; a size of 0 ends the body (trailers are
/// not read).
class ChunkedBodyDecoder {
 public:
  /// Takes the next received bytes and appends the body bytes among them
  /// to `body`. Bytes after the end of the body are ignored.
  void Feed(std::string_view bytes, std::string* body);

  /// The size-0 chunk has been read: the body is complete.
  bool Done() const { return state_ == State::Done; }
  /// The coding was broken (a size line without a size, or too long).
  bool Failed() const { return state_ == State::Failed; }
  /// At least one chunk of data (size above 0) has been announced.
  bool HasData() const { return sawData_; }
  /// Chunk data still to come in the current chunk (0 outside data).
  int64_t DataLeftInChunk() const { return state_ == State::Data ? left_ : 0; }

 private:
  enum class State { SizeLine, SizeLineFeed, Data, DataEnd, Done, Failed };
  void EndSizeLine();

  State state_ = State::SizeLine;
  std::string sizeLine_;
  int64_t left_ = 0;  // data bytes left in the chunk, or bytes to skip after it
  bool sawData_ = false;
};
