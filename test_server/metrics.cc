/*
 * Keeps the server's event counts and writes them as Prometheus text. The counting methods raise
 * plain integers or map entries, and a map entry appears at its first use unless the constructor
 * has already set it to zero. Render reads them all without resetting any, and takes the two
 * gauges from its caller. There is no lock, so counting and rendering must not run at the same
 * time on different threads.
 */
#include "test_server/metrics.h"

#include <sstream>

namespace {

// Label values come from fixed lists of the server, never from a client;
// escaped anyway, as the format asks.
std::string LabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The backslash goes in front and the character itself follows below, so a"b becomes a\"b. A
    // newline is replaced whole, since a raw one would end the sample line.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void Family(std::ostringstream& out, std::string_view name, std::string_view type,
            std::string_view help) {
  // The help text is written unescaped, so it must hold no newline or backslash. These two lines
  // go once per family, ahead of its samples.
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

void Labelled(std::ostringstream& out, std::string_view name, std::string_view label,
              const std::map<std::string, uint64_t>& counts) {
  // An empty map writes no samples, leaving only the family's header lines.
  for (const auto& [value, count] : counts) {
    out << name << "{" << label << "=\"" << LabelValue(value) << "\"} " << count << "\n";
  }
}

}  // namespace

Metrics::Metrics() {
  // Every reason shows from the start, so a rate over it needs no first event.
  for (const char* reason : {"outside", "capacity", "bad_duration", "rate_limited", "draining"}) {
    testsRefused_[reason] = 0;
  }
  for (const char* end : {"closed", "open", "time_limit", "replaced", "stopped", "failed"}) {
    // Six ends times two ICMP outcomes give 12 series. These strings must match those passed to
    // the counting methods; a different spelling would start a series of its own.
    for (const char* icmp : {"answered", "silent"}) probeBursts_[{end, icmp}] = 0;
  }
  for (const char* reason : {"connections_per_address", "max_connections", "proxy_header"}) {
    connectionsRefused_[reason] = 0;
  }
}

std::string Metrics::Render(uint32_t activeStreams, uint64_t streamBitsPerSecond) const {
  std::ostringstream out;
  Family(out, "linecheck_tests_started_total", "counter", "Test streams started.");
  // The sample repeats the name given to Family and must stay equal to it, or the type and help
  // would not apply.
  out << "linecheck_tests_started_total " << testsStarted_ << "\n";
  Family(out, "linecheck_tests_refused_total", "counter", "Test or kill triggers refused.");
  Labelled(out, "linecheck_tests_refused_total", "reason", testsRefused_);
  Family(out, "linecheck_streams_active", "gauge", "Senders running or starting.");
  out << "linecheck_streams_active " << activeStreams << "\n";
  Family(out, "linecheck_stream_rate_bits", "gauge", "Sum of the rates of the running senders.");
  out << "linecheck_stream_rate_bits " << streamBitsPerSecond << "\n";
  Family(out, "linecheck_probe_bursts_total", "counter",
         "Probe bursts ended, by how they ended and whether the client answered with ICMP.");
  // A burst counted as {"closed", "answered"} comes out as end="closed",icmp="answered".
  for (const auto& [key, count] : probeBursts_) {
    out << "linecheck_probe_bursts_total{end=\"" << LabelValue(key.first) << "\",icmp=\""
        << LabelValue(key.second) << "\"} " << count << "\n";
  }
  Family(out, "linecheck_http_requests_total", "counter", "HTTP requests answered.");
  // No pairs are set beforehand, and each new path and code adds a series that stays for the life
  // of the object, so callers need to pass paths from a bounded set.
  for (const auto& [key, count] : httpRequests_) {
    out << "linecheck_http_requests_total{path=\"" << LabelValue(key.first) << "\",code=\""
        << key.second << "\"} " << count << "\n";
  }
  Family(out, "linecheck_connections_refused_total", "counter",
         "Connections closed before a request.");
  Labelled(out, "linecheck_connections_refused_total", "reason", connectionsRefused_);
  Family(out, "linecheck_sender_failures_total", "counter",
         "Senders that could not start or ended with an error.");
  out << "linecheck_sender_failures_total " << senderFailures_ << "\n";
  Family(out, "linecheck_senders_killed_overdue_total", "counter",
         "Senders killed for running past their time and the margin.");
  out << "linecheck_senders_killed_overdue_total " << sendersOverran_ << "\n";
  Family(out, "linecheck_connections_evicted_total", "counter",
         "Connections closed at max_connections to make room for another client.");
  out << "linecheck_connections_evicted_total " << connectionsEvicted_ << "\n";
  Family(out, "linecheck_downloads_cut_total", "counter",
         "Follow-up downloads cut for taking longer than their size allows.");
  out << "linecheck_downloads_cut_total " << downloadsCut_ << "\n";
  // The text ends with a newline, which the format requires of its last line.
  return out.str();
}
