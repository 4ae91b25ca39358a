/*
 * Feeds bytes to the parser until the head is done, then copies out what the answer needs; parser
 * errors are sorted into too large, malformed or no answer at all.
 */
#include "test_server/request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace http = boost::beast::http;

std::optional<HeadProblem> HeadProblemOf(const boost::system::error_code& error) {
  if (error == http::error::header_limit) return HeadProblem::kTooLarge;
  // Has to come before the category test, since these errors belong to the same category and would
  // count as malformed.
  if (error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  // bad_method merely serves to get the category that Beast's HTTP errors share.
  if (error.category() == http::make_error_code(http::error::bad_method).category()) {
    return HeadProblem::kMalformed;
  }
  return std::nullopt;
}

ParsedHead ParseRequestHead(std::string_view bytes) {
  ParsedHead parsed;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeadLimit);
  boost::system::error_code error;
  while (!parser.is_header_done()) {
    const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(used);
    if (error == http::error::need_more) {
      // Stopping when nothing was used keeps this from looping forever on the same bytes.
      if (bytes.empty() || used == 0) return parsed;  // the head is not complete yet
      continue;
    }
    if (error) {
      parsed.problem = HeadProblemOf(error);
      // There is no connection here that could have closed, so an error without an answer counts
      // as malformed.
      if (!parsed.problem) parsed.problem = HeadProblem::kMalformed;
      return parsed;
    }
  }
  parsed.complete = true;
  const auto& head = parser.get();
  parsed.method = std::string(head.method_string());
  parsed.target = std::string(head.target());
  parsed.keepAlive = parser.keep_alive();
  parsed.bodyFollows = !parser.is_done();
  return parsed;
}
