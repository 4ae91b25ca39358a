// libFuzzer target for the test server's request handling: the bytes a
// connection begins with (a PROXY header when the first byte asks for
// one, then the request head) read as the sessions read them, and the
// answer and action the rules decide. Checks what no client may reach:
// a stream for anyone outside the networks, longer than the longest test,
// at another rate than its network's or past the slots and the budget;
// the address answer's two headers out of place; a header value that
// could split the answer; metrics or stream records for a client not
// listed, or more records than one answer may hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "common/text_rules.h"
#include "test_server/proxy_header.h"
#include "test_server/request_answer.h"
#include "test_server/request_head.h"
#include "test_server/request_target.h"

namespace {

// The trap ends the process, which libFuzzer reports as a crash and saves the input for. Because
// this never returns, code after a failed check can rely on that check, as with the network
// pointer in CheckAnswer.
[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "test_server_request_fuzz: %s\n", what);
  __builtin_trap();
}

const ServerSettings& Settings() {
  static const ServerSettings settings =
      std::get<ServerSettings>(ParseServerSettings("network=KELM-FTTX 203.0.113.0/24 rate=100M\n"
                                                   "network=LAB 203.0.113.128/25 rate=1m\n"
                                                   "network=V6 2001:db8::/32\n"
                                                   "max_test_seconds=300\n"
                                                   "max_streams=4\n"
                                                   "total_rate=250M\n"
                                                   "follow_up=/srv/Quickrate.exe\n"
                                                   "metrics_from=127.0.0.1/32 ::1/128\n"
                                                   "records_dir=/var/lib/linecheck-test-server\n"
                                                   "records_from=127.0.0.1/32\n"
                                                   "records_max_limit=5000\n"));
  return settings;
}

// Picked by the low three bits of the first input byte, so the list must keep eight entries. They
// fall on both sides of the rules: 2001:db9::5 is just outside the /32, and ::1 is in metrics_from
// but not in records_from.
const char* const kClients[] = {"203.0.113.9", "203.0.113.200", "192.0.2.1", "127.0.0.1",
                                "2001:db8::5", "2001:db9::5",   "::1",       "0.0.0.0"};
// Picked by two bits, so four entries are needed. They run from an idle server to one with as many
// streams as max_streams=4.
const SenderLoad kLoads[] = {{0, 0}, {3, 150ull << 20}, {4, 40ull << 20}, {1, 250ull << 20}};

void CheckFieldValues(const Answer& answer) {
  for (const auto& [name, value] : answer.fields) {
    // Name and value are joined so that one pass covers both.
    for (char c : name + value) {
      if (c == '\r' || c == '\n' || c == '\0') Finding("a header could split the answer");
    }
  }
}

// Judges an answer by its action, working out the network and path again from the request instead
// of taking them from the answer. Both AnswerRequest and AnswerRateLimited results pass through
// here.
void CheckAnswer(const RequestFacts& request, const ServerView& view, const Answer& answer) {
  const ServerSettings& settings = view.settings;
  const NetworkRule* network = NetworkOf(settings, request.client);
  const std::string_view path = SplitTarget(request.target).path;
  CheckFieldValues(answer);
  if (answer.pathLabel != PathLabel(path)) Finding("the path label is not the path's");
  switch (answer.action) {
    case RequestAction::kStartStream: {
      if (!network) Finding("a stream for a client outside every network");
      if (view.draining) Finding("a stream while draining");
      if (request.method != "GET" || path != "/iperftest.php") Finding("a stream from elsewhere");
      if (answer.status != 200) Finding("a stream without 200");
      if (answer.stream.seconds < 1 || answer.stream.seconds > settings.maxTestSeconds) {
        Finding("a stream longer than allowed");
      }
      if (!(answer.stream.rate == network->rate)) Finding("a stream at another rate");
      // With the 300 second limit, t=400 must give 300 and t=10 must give 10. A t of zero or below
      // must not start a stream at all.
      const int64_t asked =
          NumericValue(QueryValue(SplitTarget(request.target).query, "t").value_or(""));
      if (asked <= 0 ||
          answer.stream.seconds != std::min<int64_t>(asked, settings.maxTestSeconds)) {
        Finding("the duration is not the trigger's");
      }
      // Repeats the admission with the same view the answer was made from, so a stream started
      // without asking, or on other figures, is found.
      if (AdmitStream(view.load, view.clientStreamBitsPerSecond, network->rate.bitsPerSecond,
                      settings.maxStreams,
                      settings.totalRate.bitsPerSecond) != Admission::kAdmitted) {
        Finding("a stream past the slots or the budget");
      }
      break;
    }
    case RequestAction::kEndStreamAndProbe:
      if (!network) Finding("probes for a client outside every network");
      if (request.method != "GET" || path != "/iperfkill.php") Finding("a kill from elsewhere");
      break;
    case RequestAction::kSendMetrics:
      if (!AnyPrefixContains(settings.metricsFrom, request.client)) Finding("metrics for anyone");
      break;
    case RequestAction::kSendFollowUp:
      if (path != "/dl/Quickrate.exe") Finding("the file for another path");
      break;
    case RequestAction::kSendStreams:
      if (!AnyPrefixContains(settings.recordsFrom, request.client)) Finding("records for anyone");
      if (path != "/streams") Finding("the records for another path");
      if (answer.records.limit < 1 || answer.records.limit > settings.recordsMaxLimit) {
        Finding("more records than one answer may hold");
      }
      break;
    case RequestAction::kNone:
      break;
  }
  // The size test comes first because the two fields are then read by index. Their order matters,
  // not just their presence.
  if (path == "/ip/" && answer.status == 200) {
    if (answer.fields.size() < 2 || answer.fields[0].first != "Client-IP-Address" ||
        answer.fields[0].second != FormatIpAddress(request.client) ||
        answer.fields[1].first != "Network") {
      Finding("the address answer's first two headers are not the address and the network");
    }
  }
  // Only /ip/ and /healthz may answer 200 with no action; elsewhere a 200 must come with one.
  if (answer.status == 200 && answer.action == RequestAction::kNone && path != "/ip/" &&
      path != "/healthz") {
    Finding("200 without its action");
  }
}

}  // namespace

// The first byte sets the scene and the rest is what the connection sends. Bits 0-2 pick the
// client, 3-4 the load, 5 draining, 6 a PROXY header and 7 a stream the client already has. For
// example, 0x48 gives client 0, load 1 and a PROXY header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t how = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  IpAddress client = *ParseIpAddress(kClients[how & 7]);

  if (how & 0x40) {
    const ProxyHeader header = ParseProxyHeader(bytes);
    if (header.state == ProxyHeaderState::kComplete) {
      // Checked before remove_prefix, which is undefined for a length beyond the bytes that came.
      if (header.length == 0 || header.length > bytes.size() ||
          header.length > kLongestProxyHeader) {
        Finding("the PROXY header's length is outside what came");
      }
      // A header without a source leaves the client picked above.
      if (header.source) client = *header.source;
      bytes.remove_prefix(header.length);
    } else if (header.state == ProxyHeaderState::kNeedMore && bytes.size() >= kLongestProxyHeader) {
      Finding("waiting for a PROXY header longer than any taken");
    } else {
      return 0;
    }
  }

  const ParsedHead head = ParseRequestHead(bytes);
  if (head.problem) {
    const Answer answer = AnswerBadHead(*head.problem);
    if (!answer.close || (answer.status != 400 && answer.status != 431)) {
      Finding("a bad head is not refused and closed");
    }
    return 0;
  }
  if (!head.complete) {
    // Waiting for more is fine only up to this size; beyond it the parser must have completed the
    // head or named a problem.
    if (bytes.size() > kHeadLimit + 64) Finding("an incomplete head past the limit");
    return 0;
  }
  const ServerSettings& settings = Settings();
  ServerView view{settings, kLoads[(how >> 3) & 3], std::nullopt, 9, (how & 0x20) != 0};
  // The client's own stream needs at least one running stream in the load, so bit 7 does nothing
  // with the idle entry.
  if ((how & 0x80) && view.load.streams > 0) view.clientStreamBitsPerSecond = 100ull << 20;
  const RequestFacts request{head.method, head.target, client};
  CheckAnswer(request, view, AnswerRequest(request, view));
  CheckAnswer(request, view, AnswerRateLimited(request, 5));
  return 0;
}
