// Reading a request head with Boost.Beast's parser: the limits the
// sessions use, and what a failed reading means for the answer.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "test_server/request_answer.h"

/// The most bytes a request head may have; past it the answer is 431.
constexpr size_t kHeadLimit = 8192;

/// What a failed head reading is answered with; nothing when the peer
/// closed or the time ran out, which ends the connection without an answer.
std::optional<HeadProblem> HeadProblemOf(const boost::system::error_code& error);

struct ParsedHead {
  bool complete = false;  // a whole head was read
  std::optional<HeadProblem> problem;
  std::string method;
  std::string target;
  bool keepAlive = false;
  bool bodyFollows = false;
};

/// Reads a head from bytes with the sessions' parser and limits, as they
/// would arrive on a connection.
ParsedHead ParseRequestHead(std::string_view bytes);
