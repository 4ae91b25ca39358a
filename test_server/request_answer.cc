/*
 * AnswerRequest splits the target, turns away an unknown path and then an unfit method, and hands
 * the rest to the branch for that path. A branch builds a whole Answer: refusals are ready to
 * send, while long bodies and work on a sender are left to the caller as an action. The checks
 * read the settings, load and draining flag in ServerView and change none of them. The HEAD flag
 * and path label are filled in last, after the branch. The other entry points answer cases settled
 * outside this dispatch, such as a rate limit or an unreadable head.
 */
#include "test_server/request_answer.h"

#include <algorithm>
#include <array>
#include <variant>

#include "common/test_server_contract.h"
#include "common/text_rules.h"
#include "test_server/request_target.h"

namespace {

constexpr std::string_view kAddressPath = kAddressProbePath;
constexpr std::string_view kKillPath = kKillTriggerPath;
constexpr std::string_view kTestPath = kTestTriggerPath;
constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kStreamsPath = "/streams";

// The base of the text answers: the action stays kNone, the refusal empty and the connection open,
// and callers change what differs.
Answer Plain(unsigned status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  answer.body = std::move(body);
  return answer;
}

Answer Refused(unsigned status, std::string body, std::string reason) {
  Answer answer = Plain(status, std::move(body));
  answer.refusal = std::move(reason);
  return answer;
}

// A limit reached: the connection ends with the answer, so a refused
// client has to connect again rather than keep its place.
Answer RetryLater(unsigned status, std::string body, std::string reason, uint32_t seconds) {
  Answer answer = Refused(status, std::move(body), std::move(reason));
  answer.fields.emplace_back("Retry-After", std::to_string(seconds));
  answer.close = true;
  return answer;
}

Answer AddressAnswer(const RequestFacts& request, const ServerSettings& settings) {
  const NetworkRule* network = NetworkOf(settings, request.client);
  Answer answer;
  answer.fields.reserve(3);
  // The controller reads these two first, in this order, from the first
  // 1023 bytes; nothing may come before them.
  answer.fields.emplace_back(kClientAddressHeader, FormatIpAddress(request.client));
  answer.fields.emplace_back(kNetworkHeader, network ? network->name : settings.outsideNetwork);
  answer.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return answer;
}

Answer KillAnswer(const RequestFacts& request, const ServerView& server) {
  // Tested before draining, so a client outside the networks gets 403 even while the server ends.
  if (!NetworkOf(server.settings, request.client)) {
    return Refused(403, "for the operator's networks only\n", "outside");
  }
  if (server.draining) {
    return RetryLater(503, "the server is ending\n", "draining", server.capacityRetryAfterSeconds);
  }
  Answer answer = Plain(200, "OK\n");
  answer.action = RequestAction::kEndStreamAndProbe;
  return answer;
}

Answer TestAnswer(const RequestFacts& request, const ServerView& server, std::string_view query) {
  const ServerSettings& settings = server.settings;
  // A missing t is read as empty text, which ends in the same 400 as t=0 or t=abc.
  const int64_t seconds = NumericValue(QueryValue(query, kDurationParameter).value_or(""));
  if (seconds <= 0) return Refused(400, "t must be a number of seconds above 0\n", "bad_duration");
  const NetworkRule* network = NetworkOf(settings, request.client);
  if (!network) return Refused(403, "for the operator's networks only\n", "outside");
  if (server.draining) {
    return RetryLater(503, "the server is ending\n", "draining", server.capacityRetryAfterSeconds);
  }
  // The client's own running stream is passed along because a new start replaces it: with both of
  // two slots taken, one of them by this client, the start can still be admitted.
  const Admission admission =
      AdmitStream(server.load, server.clientStreamBitsPerSecond, network->rate.bitsPerSecond,
                  settings.maxStreams, settings.totalRate.bitsPerSecond);
  if (admission != Admission::kAdmitted) {
    return RetryLater(503, "the server is busy, try again later\n", "capacity",
                      server.capacityRetryAfterSeconds);
  }
  Answer answer = Plain(200, "OK\n");
  answer.action = RequestAction::kStartStream;
  // Capped while still 64 bits wide. Narrowed first, 4294967297 would become 1 second instead of
  // the maximum.
  answer.stream.seconds =
      static_cast<uint32_t>(std::min<int64_t>(seconds, settings.maxTestSeconds));
  answer.stream.rate = network->rate;
  answer.stream.network = network->name;
  return answer;
}

// The operator's reader of the stream records; as closed to others as the
// metrics.
Answer StreamsAnswer(const RequestFacts& request, const ServerSettings& settings,
                     std::string_view query) {
  // The client is tested before the directory, so one that is not listed gets 403 whether or not
  // records are kept.
  if (!AnyPrefixContains(settings.recordsFrom, request.client)) return Plain(403, "forbidden\n");
  if (settings.recordsDir.empty()) return Plain(404, "no stream records are kept\n");
  // The result holds either the text of what is wrong with the query or the parsed query, so the
  // error is taken out first.
  auto parsed = ParseStreamsQuery(query, settings.recordsMaxLimit);
  if (const std::string* reason = std::get_if<std::string>(&parsed)) {
    return Plain(400, *reason + "\n");
  }
  Answer answer;
  answer.fields.emplace_back("Content-Type", "application/x-ndjson");
  answer.action = RequestAction::kSendStreams;
  answer.records = std::get<StreamsQuery>(parsed);
  return answer;
}

// The methods a known path takes; empty for an unknown path.
std::string_view AllowedMethods(std::string_view path) {
  // These two act on a sender, so HEAD is turned away with 405 instead of starting or ending
  // something.
  if (path == kKillPath || path == kTestPath) return "GET";
  if (path == kAddressPath || path == kFollowUpPath || path == kMetricsPath ||
      path == kHealthPath || path == kStreamsPath) {
    // AnswerRequest compares with this exact text to let HEAD through and also sends it as the
    // Allow field; change both places together.
    return "GET, HEAD";
  }
  return "";
}

}  // namespace

std::string_view PathLabel(std::string_view path) {
  // A path added to AllowedMethods has to be added here too, or its requests are counted as
  // "other". Returning the constant keeps the number of labels fixed, whatever clients ask for.
  static constexpr std::array<std::string_view, 7> kKnown = {
      kAddressPath, kKillPath, kTestPath, kFollowUpPath, kMetricsPath, kHealthPath, kStreamsPath};
  for (std::string_view known : kKnown) {
    if (path == known) return known;
  }
  return "other";
}

Answer AnswerRequest(const RequestFacts& request, const ServerView& server) {
  const RequestTarget target = SplitTarget(request.target);
  const std::string_view allowed = AllowedMethods(target.path);
  const bool head = request.method == "HEAD";
  Answer answer;
  // The path is judged before the method: BREW on /nowhere is 404, not 405.
  if (allowed.empty()) {
    answer = Plain(404, "not found\n");
  } else if (request.method != "GET" && !(head && allowed == "GET, HEAD")) {
    answer = Plain(405, "method not allowed\n");
    answer.fields.emplace_back("Allow", std::string(allowed));
  } else if (target.path == kAddressPath) {
    answer = AddressAnswer(request, server.settings);
  } else if (target.path == kKillPath) {
    answer = KillAnswer(request, server);
  } else if (target.path == kTestPath) {
    answer = TestAnswer(request, server, target.query);
  } else if (target.path == kFollowUpPath) {
    // With no file set the path answers like an unknown one, though its label stays and a POST
    // still gets 405.
    if (server.settings.followUp.empty()) {
      answer = Plain(404, "not found\n");
    } else {
      answer.fields.emplace_back("Content-Type", "application/octet-stream");
      answer.action = RequestAction::kSendFollowUp;
    }
  } else if (target.path == kMetricsPath) {
    if (!AnyPrefixContains(server.settings.metricsFrom, request.client)) {
      answer = Plain(403, "forbidden\n");
    } else {
      answer.fields.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      answer.action = RequestAction::kSendMetrics;
    }
  } else if (target.path == kStreamsPath) {
    answer = StreamsAnswer(request, server.settings, target.query);
  } else {
    // Unknown paths have left above, so this is the health path. Its 503 carries no refusal reason
    // and leaves the connection open, unlike the draining answers to a test or kill.
    answer = server.draining ? Plain(503, "draining\n") : Plain(200, "ok\n");
  }
  // Set after the branches because most of them replace the whole answer, which would wipe out
  // earlier values.
  answer.headOnly = head;
  answer.pathLabel = PathLabel(target.path);
  return answer;
}

Answer AnswerRateLimited(const RequestFacts& request, uint32_t retryAfterSeconds) {
  Answer answer = RetryLater(429, "too many requests\n", "rate_limited", retryAfterSeconds);
  answer.headOnly = request.method == "HEAD";
  answer.pathLabel = PathLabel(SplitTarget(request.target).path);
  return answer;
}

// headOnly stays false: a stream starts on GET alone, so a HEAD request does not get this far.
Answer AnswerSenderFailed(const RequestFacts& request) {
  Answer answer = Plain(500, "the test stream could not start\n");
  answer.pathLabel = PathLabel(SplitTarget(request.target).path);
  return answer;
}

Answer AnswerNotFound(const RequestFacts& request) {
  Answer answer = Plain(404, "not found\n");
  answer.headOnly = request.method == "HEAD";
  answer.pathLabel = PathLabel(SplitTarget(request.target).path);
  return answer;
}

// Without a readable head there is no path to label and no method to tell HEAD by, hence the fixed
// label.
Answer AnswerBadHead(HeadProblem problem) {
  Answer answer = problem == HeadProblem::kTooLarge
                      ? Plain(431, "request header fields too large\n")
                      : Plain(400, "bad request\n");
  answer.close = true;
  answer.pathLabel = "other";
  return answer;
}
