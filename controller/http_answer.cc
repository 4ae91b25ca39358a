/*
 * Judges a status line, finds where the body starts and how its end is known, and strips the
 * chunked coding. ReadAnswerHead keeps nothing between calls, so a caller gathers bytes and passes
 * the whole text again until it returns true; it removes line ends before handing a line to the
 * header tests, which match from the first character. ChunkedBodyDecoder does keep its state,
 * partial size line and remaining count between Feed calls, so its bytes must be fed once each and
 * in order.
 */
#include "controller/http_answer.h"

#include <algorithm>
#include <limits>

#include "common/text_rules.h"

namespace {

// A chunk-size line longer than this is not a size line (extensions
// included, real ones are a few bytes).
constexpr size_t kSizeLineLimit = 256;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits after leading spaces and tabs, up to the first non-digit;
// saturates instead of wrapping, so a huge length cannot turn negative.
int64_t LeadingDecimal(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    int digit = text[at] - '0';
    // The test comes before the multiplication, so nothing overflows: at 922337203685477580 a next
    // digit 7 still gives the exact maximum, while 8 saturates. Once saturated, the value stays
    // there for the remaining digits.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

}  // namespace

bool IsAcceptedStatusLine(std::string_view statusLine) {
  size_t firstSpace = statusLine.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  std::string_view code = statusLine.substr(firstSpace + 1);
  // Without a second space find gives npos and the rest of the line is the code; two spaces in a
  // row give an empty code, which is refused.
  code = code.substr(0, code.find(' '));
  return code == "200" || code == "302";
}

bool IsTransferEncodingLine(std::string_view line) {
  return StartsWithIgnoreCase(line, "transfer-encoding:");
}

bool ReadContentLengthLine(std::string_view line, int64_t* length) {
  constexpr std::string_view kName = "content-length:";
  if (!StartsWithIgnoreCase(line, kName)) return false;
  // The value starts right after the colon; blanks before it are skipped,
  // so "Content-Length:12" reads as 12 like "Content-Length: 12".
  *length = LeadingDecimal(line.substr(kName.size()));
  return true;
}

int64_t ChunkSizeValue(std::string_view line) {
  int64_t value = 0;
  size_t digits = 0;
  for (char c : line) {
    int digit = HexDigitValue(c);
    if (digit < 0) break;
    // Shifting the maximum right by 4 gives the largest value that can take one more hex digit, so
    // 7fffffffffffffff passes and a 17-digit 10000000000000000 gives -1.
    if (value > (std::numeric_limits<int64_t>::max() >> 4)) return -1;
    value = value * 16 + digit;
    ++digits;
  }
  return digits == 0 ? -1 : value;
}

bool ReadAnswerHead(std::string_view received, AnswerHead* head) {
  bool chunked = false;
  bool hasLength = false;
  int64_t length = 0;
  size_t lineStart = 0;
  for (int lineNumber = 1;; ++lineNumber) {
    size_t cr = received.find('\r', lineStart);
    // On false, head may already hold the status line, so its fields count only after true.
    if (cr == std::string_view::npos) return false;
    std::string_view line = received.substr(lineStart, cr - lineStart);
    size_t next = cr + 1;
    // Taken before the LF is skipped; it is recomputed for each line, and only the empty line's
    // value reaches head.
    bool lineFeedPending = next == received.size();
    if (next < received.size() && received[next] == '\n') ++next;

    if (lineNumber == 1) {
      head->statusLine = std::string(line);
    } else if (line.empty()) {
      head->mode = chunked     ? BodyMode::Chunked
                   : hasLength ? BodyMode::Length
                               : BodyMode::UntilClose;
      head->length = head->mode == BodyMode::Length ? length : 0;
      head->bodyStart = next;
      head->lineFeedPending = lineFeedPending;
      return true;
    } else if (IsTransferEncodingLine(line)) {
      chunked = true;
    } else if (ReadContentLengthLine(line, &length)) {
      hasLength = true;
    }
    lineStart = next;
  }
}

void ChunkedBodyDecoder::Feed(std::string_view bytes, std::string* body) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::SizeLine: {
        size_t cr = bytes.find('\r');
        std::string_view part = bytes.substr(0, cr);
        // Checked before appending and against what earlier pieces left, so a size line that never
        // ends cannot grow the buffer beyond the limit.
        if (sizeLine_.size() + part.size() > kSizeLineLimit) {
          state_ = State::Failed;
          return;
        }
        sizeLine_.append(part);
        if (cr == std::string_view::npos) return;
        bytes.remove_prefix(cr + 1);
        EndSizeLine();
        break;
      }
      case State::SizeLineFeed:
        // The LF is optional: after "2\rhi" the 'h' stays in place as the first data byte.
        if (bytes.front() == '\n') bytes.remove_prefix(1);
        state_ = State::Data;
        break;
      case State::Data: {
        size_t take = static_cast<size_t>(std::min<int64_t>(left_, bytes.size()));
        body->append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) {
          state_ = State::DataEnd;
          // The same counter now counts the two bytes to skip, so a CR and LF that arrive in
          // separate pieces are both dropped.
          left_ = 2;
        }
        break;
      }
      case State::DataEnd: {
        size_t skip = static_cast<size_t>(std::min<int64_t>(left_, bytes.size()));
        bytes.remove_prefix(skip);
        left_ -= skip;
        if (left_ == 0) state_ = State::SizeLine;
        break;
      }
      case State::Done:
      case State::Failed:
        return;
    }
  }
}

void ChunkedBodyDecoder::EndSizeLine() {
  int64_t size = ChunkSizeValue(sizeLine_);
  // Cleared before the next chunk, whose digits would otherwise be appended to this size.
  sizeLine_.clear();
  if (size < 0) {
    state_ = State::Failed;
  } else if (size == 0) {
    state_ = State::Done;
  } else {
    sawData_ = true;
    left_ = size;
    state_ = State::SizeLineFeed;
  }
}
