// libFuzzer target for the answer rules: the head reader and the chunked
// decoder on any bytes, fed whole and in pieces, must agree and stay in bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controller/http_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  AnswerHead head;
  if (ReadAnswerHead(bytes, &head)) {
    if (head.bodyStart > bytes.size()) std::abort();
    if (head.mode == BodyMode::Length && head.length < 0) std::abort();
    IsAcceptedStatusLine(head.statusLine);
  }
  ChunkSizeValue(bytes);

  // The first byte picks a piece size; the body must not depend on it.
  size_t pieceSize = size == 0 ? 1 : static_cast<size_t>(data[0] % 16) + 1;
  ChunkedBodyDecoder whole;
  ChunkedBodyDecoder pieces;
  std::string wholeBody;
  std::string piecesBody;
  whole.Feed(bytes, &wholeBody);
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    pieces.Feed(bytes.substr(at, pieceSize), &piecesBody);
  }
  if (wholeBody != piecesBody || whole.Done() != pieces.Done() ||
      whole.Failed() != pieces.Failed() || wholeBody.size() > bytes.size()) {
    std::abort();
  }
  return 0;
}
