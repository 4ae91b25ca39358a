// The answer to one request and what the server does for it, decided from
// the request head, the client address and the server's state, without
// any I/O: the session sends the answer and carries out the action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_server/admission.h"
#include "test_server/ip_prefix.h"
#include "test_server/server_settings.h"
#include "test_server/stream_records.h"

struct RequestFacts {
  std::string_view method;  // as sent: "GET", "HEAD", ...
  std::string_view target;
  IpAddress client;  // the connection's peer, or a listed balancer's PROXY header's
};

/// What the server holds when the request comes.
struct ServerView {
  const ServerSettings& settings;
  SenderLoad load;
  std::optional<uint64_t> clientStreamBitsPerSecond;  // this client's own sender
  uint32_t capacityRetryAfterSeconds = 30;            // until a slot is likely free
  bool draining = false;
};

enum class RequestAction {
  kNone,
  kStartStream,        // end this client's sender, start one of `stream`
  kEndStreamAndProbe,  // end this client's sender, start its probe burst
  kSendFollowUp,       // the body is the follow-up file
  kSendMetrics,        // the body is the metrics text
  kSendStreams,        // the body is the stream records `records` asks for
};

struct StreamOrder {
  uint32_t seconds = 0;
  StreamRate rate;
  std::string network;
};

struct Answer {
  unsigned status = 200;
  /// Header fields in the order they go out.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool headOnly = false;  // a HEAD request: the head without the body
  bool close = false;     // end the connection after the answer
  RequestAction action = RequestAction::kNone;
  StreamOrder stream;     // for kStartStream
  StreamsQuery records;   // for kSendStreams
  std::string refusal;    // metrics reason of a refused test or kill, or ""
  std::string pathLabel;  // the path as counted in the metrics
};

/// Paths this server knows; any other is counted as "other".
std::string_view PathLabel(std::string_view path);

Answer AnswerRequest(const RequestFacts& request, const ServerView& server);

/// 429 for a client past its requests per minute.
Answer AnswerRateLimited(const RequestFacts& request, uint32_t retryAfterSeconds);

/// 500, for a test whose sender could not start.
Answer AnswerSenderFailed(const RequestFacts& request);

/// 404, for a file that is set but cannot be served.
Answer AnswerNotFound(const RequestFacts& request);

enum class HeadProblem { kMalformed, kTooLarge };
/// 400 or 431, closing the connection.
Answer AnswerBadHead(HeadProblem problem);
