// An answer as the bytes that go out: the status line, the answer's fields
// in order, "Connection: close" when the connection ends with it, the
// Content-Length and the body. The same bytes Beast's serializer writes
// for such a response, made in one pass into a buffer the connection
// keeps, so an answer costs no allocation of its own.
#pragma once

#include <cstdint>
#include <string>

#include "test_server/request_answer.h"

/// Appends `answer` to `out`. `contentLength` is the body's length (the
/// file's size for the head of a file); the body itself only unless the
/// answer is head-only.
void AppendAnswerBytes(std::string& out, const Answer& answer, bool keepAlive,
                       uint64_t contentLength);

inline void AppendAnswerBytes(std::string& out, const Answer& answer, bool keepAlive) {
  AppendAnswerBytes(out, answer, keepAlive, answer.body.size());
}
