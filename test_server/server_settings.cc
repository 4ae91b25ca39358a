/*
 * Turns the text of a key=value settings file into checked settings, or into one error with the
 * line, the key and the reason. ParseServerSettings takes the text line by line and stops at the
 * first bad one, while small parsers turn each value into a count, rate, address or prefix. A
 * repeated key overwrites its earlier value, but network lines and the three prefix lists add up.
 * After the last line, networks without a rate take the general one, and only then are settings
 * weighed against each other. NetworkOf and the Describe functions read the finished result.
 */
#include "test_server/server_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace {

// The longest test that the controller's own wait can hold.
constexpr uint32_t kLongestTest = 4294966;
// Bounds how much of an unreadable line is quoted back as the error's key, so a file that is not a
// settings file at all can't flood the message.
constexpr size_t kShownLineBytes = 32;

// Returns a view into the caller's text, not a copy, so the result lives only as long as that
// text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return is cut at the end only: lines are split at '\n', so a file with CRLF
  // endings leaves one behind each value, and counts and rates would then fail to parse.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Words cut at spaces, tabs and commas.
std::vector<std::string_view> Words(std::string_view text) {
  // The words are views into `text` and must not outlive it. Runs of separators make no empty
  // words: "a,, b" gives "a" and "b".
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t,", at);
    // Reached when only separators are left, as in "a, ": without this, npos would be used as the
    // start of a word.
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t,", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// Reads a plain decimal number within both bounds, ends included. For an unsigned type from_chars
// takes no sign and no leading space, so "+5", "-5" and " 5" all fail.
std::optional<uint32_t> ParseCount(std::string_view text, uint32_t lowest, uint32_t highest) {
  uint32_t value = 0;
  // Ten characters hold the largest 32-bit value, 4294967295. A larger ten-digit number passes
  // here, but from_chars reports it as out of range instead of wrapping it.
  if (text.empty() || text.size() > 10) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached too, since from_chars stops at the first character it can't use: "10x"
  // would otherwise read as 10.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

bool IsNetworkName(std::string_view name) {
  // The controller reads the name as one word of a header line.
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Compares against 'A' to 'Z' directly, so the process locale can't let other letters in.
bool IsProbeText(std::string_view text) {
  return text.size() == 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "HOST:PORT" or "[IPV6]:PORT".
bool ParseListen(std::string_view text, ServerSettings& settings) {
  // The last colon is the cut, because an IPv6 address has colons of its own: "[::1]:8080" gives
  // "[::1]" and "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::optional<IpAddress> address = ParseIpAddress(host);
    // Brackets are for IPv6 alone, and the branch below takes IPv4 alone. So "::1:80" is refused:
    // its host part "::1" has no brackets, and the text could as well be a whole address without a
    // port.
    if (!address || address->v4) return false;
  } else if (!ParseIpAddress(host) || !ParseIpAddress(host)->v4) {
    return false;
  }
  // Port 0 is accepted. The settings are written only after both parts have been read, so a
  // failure leaves them as they were.
  std::optional<uint32_t> port = ParseCount(text.substr(colon + 1), 0, 65535);
  if (!port) return false;
  settings.listenAddress = host;
  settings.listenPort = static_cast<uint16_t>(*port);
  return true;
}

// Wider than these, a prefix of who may name a stream's target or read
// the metrics takes in a large part of the internet.
constexpr int kWidestV4 = 8;
constexpr int kWidestV6 = 32;
constexpr std::string_view kAllowWide = "allow_wide";

// An empty list is a valid result, distinct from nullopt, which means a word that is not a prefix.
// The word allow_wide may stand anywhere on the line and covers every prefix on it, but no other
// line.
std::optional<std::vector<IpPrefix>> ParsePrefixList(std::string_view text, bool& allowWide) {
  std::vector<IpPrefix> prefixes;
  allowWide = false;
  for (std::string_view word : Words(text)) {
    if (word == kAllowWide) {
      allowWide = true;
      continue;
    }
    std::optional<IpPrefix> prefix = ParseIpPrefix(word);
    if (!prefix) return std::nullopt;
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

bool IsWide(const IpPrefix& prefix) {
  return prefix.length < (prefix.address.v4 ? kWidestV4 : kWidestV6);
}

// "NAME PREFIX [rate=RATE]"; the reason when it is not that.
std::string ParseNetwork(std::string_view text, NetworkRule& rule) {
  // Words also cuts at commas, so neither the name nor the rate can contain one.
  std::vector<std::string_view> words = Words(text);
  if (words.empty() || !IsNetworkName(words[0])) return "a network name is needed";
  rule.name = words[0];
  if (words.size() < 2) return "a prefix is needed after the name";
  std::optional<IpPrefix> prefix = ParseIpPrefix(words[1]);
  if (!prefix) return "bad prefix '" + std::string(words[1]) + "'";
  rule.prefix = *prefix;
  for (size_t i = 2; i < words.size(); ++i) {
    // The second half refuses a second rate on the same line, which would otherwise quietly
    // replace the first.
    if (!words[i].starts_with("rate=") || rule.rateGiven) {
      return "unexpected '" + std::string(words[i]) + "'";
    }
    std::optional<StreamRate> rate = ParseStreamRate(words[i].substr(5));
    if (!rate) return "bad rate '" + std::string(words[i].substr(5)) + "'";
    rule.rate = *rate;
    rule.rateGiven = true;
  }
  return "";
}

// The line of `key`, or of the first of `others` that is set, or 0.
int LineOf(const ServerSettings& settings, std::initializer_list<std::string_view> keys) {
  // The order of the keys decides, not their order in the file. A key set more than once gives its
  // last line, since lineOf is overwritten each time.
  for (std::string_view key : keys) {
    auto found = settings.lineOf.find(std::string(key));
    if (found != settings.lineOf.end()) return found->second;
  }
  return 0;
}

// Settings that read well one by one but hurt together.
std::optional<SettingsError> Contradiction(const ServerSettings& settings, int lines) {
  // `lines` is the number of lines read, so the error points at the end of the file, where a
  // cut-short one broke off.
  if (settings.networks.empty()) {
    return SettingsError{lines, "network",
                         "no network line: every customer would be outside (an empty or "
                         "cut-short file?)"};
  }
  for (size_t i = 0; i < settings.networks.size(); ++i) {
    const NetworkRule& rule = settings.networks[i];
    // Needs every rule's rate filled in already. A rate equal to total_rate is allowed: one test
    // can then run at a time.
    if (rule.rate.bitsPerSecond <= settings.totalRate.bitsPerSecond) continue;
    const std::string reason = "rate " + rule.rate.text + " of network " + rule.name +
                               " is above total_rate " + settings.totalRate.text +
                               ": every test would be refused";
    if (rule.rateGiven) return SettingsError{rule.line, "network", reason};
    const bool rateSet = settings.lineOf.contains("rate");
    return SettingsError{LineOf(settings, {"rate", "total_rate"}), rateSet ? "rate" : "total_rate",
                         reason};
  }
  if (settings.connectionsPerAddress > settings.maxConnections) {
    return SettingsError{LineOf(settings, {"connections_per_address", "max_connections"}),
                         "connections_per_address",
                         "above max_connections (" + std::to_string(settings.maxConnections) + ")"};
  }
  return std::nullopt;
}

}  // namespace

// Takes digits with at most one dot and an optional one-letter unit: "1.5M" splits into "1.5" and
// "M" and gives 1500000. Returns nullopt for anything else, a sign or an exponent included: "1e6"
// leaves "e6", which is too long for a unit.
std::optional<StreamRate> ParseStreamRate(std::string_view text) {
  if (text.empty() || text.size() > 24) return std::nullopt;
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  std::string_view number = text.substr(0, end);
  // Refuses ".5", "5." and "1.2.3" by hand, since from_chars would accept the first two and stop
  // partway in the third.
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1) {
    return std::nullopt;
  }
  double value = 0;
  // from_chars always takes a dot as the decimal point, whatever the locale.
  auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || stop != number.data() + number.size()) return std::nullopt;
  std::string_view suffix = text.substr(end);
  double unit = 1;
  if (suffix.size() > 1) return std::nullopt;
  if (suffix.size() == 1) {
    // Upper and lower case mean the same, and units are powers of 1000: 10k and 10K are both
    // 10000.
    switch (suffix[0]) {
      case 'k':
      case 'K':
        unit = 1e3;
        break;
      case 'm':
      case 'M':
        unit = 1e6;
        break;
      case 'g':
      case 'G':
        unit = 1e9;
        break;
      default:
        return std::nullopt;
    }
  }
  // The fraction is dropped before the bounds are checked, so "0.5" becomes 0 and is refused,
  // while "0.5k" is 500 and passes.
  const double bits = std::floor(value * unit);
  // Up to 1 Tbit/s; iperf cannot send a rate below one bit.
  if (!(bits >= 1) || bits > 1e12) return std::nullopt;
  // Keeps the text as it was written beside the number, so messages can show the rate in the form
  // the file used.
  return StreamRate{std::string(text), static_cast<uint64_t>(bits)};
}

std::string DescribeSettingsError(const SettingsError& error) {
  const std::string where = error.line > 0 ? "line " + std::to_string(error.line) : "the file";
  return where + ": '" + error.key + "': " + error.reason;
}

std::variant<ServerSettings, SettingsError> ParseServerSettings(std::string_view text) {
  ServerSettings settings;
  bool metricsListGiven = false;
  bool recordsListGiven = false;
  int lineNumber = 0;
  // Drops a UTF-8 byte order mark, which some editors put first. Left in, it would become part of
  // the first key and make it unknown, or hide the '#' of a comment.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    // Counted before blank lines and comments are skipped, so the numbers match what an editor
    // shows.
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The last line may lack its newline. Then `end` is npos, and adding 1 would wrap to 0, remove
    // nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return SettingsError{lineNumber, std::string(line.substr(0, kShownLineBytes)),
                           "not a key=value line"};
    }
    const std::string key(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    auto bad = [&](std::string reason) { return SettingsError{lineNumber, key, reason}; };
    // Writes the target only when the value is good, and otherwise leaves it to the caller to
    // report the range.
    auto count = [&](uint32_t& target, uint32_t lowest, uint32_t highest) -> bool {
      std::optional<uint32_t> parsed = ParseCount(value, lowest, highest);
      if (parsed) target = *parsed;
      return parsed.has_value();
    };
    auto range = [](uint32_t lowest, uint32_t highest) {
      return "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest) +
             " is needed";
    };

    // Noted for every key, so that checks made after the loop can still name a line and tell a set
    // value from a default.
    settings.lineOf[key] = lineNumber;
    if (key == "listen") {
      if (!ParseListen(value, settings)) return bad("ADDRESS:PORT or [IPV6]:PORT is needed");
    } else if (key == "probe_text") {
      if (!IsProbeText(value)) return bad("five upper-case ASCII letters are needed");
      settings.probeText = value;
    } else if (key == "network") {
      NetworkRule rule;
      rule.line = lineNumber;
      std::string reason = ParseNetwork(value, rule);
      if (!reason.empty()) return bad(reason);
      for (const NetworkRule& other : settings.networks) {
        // Only the same prefix twice is refused, as there would be no telling which name applies.
        // Overlapping prefixes of different lengths are fine, and so is one name on several
        // prefixes.
        if (other.prefix == rule.prefix) {
          return bad("prefix " + FormatIpPrefix(rule.prefix) + " is already named " + other.name);
        }
      }
      settings.networks.push_back(rule);
    } else if (key == "outside_network") {
      if (!IsNetworkName(value)) return bad("one word of visible ASCII is needed");
      settings.outsideNetwork = value;
    } else if (key == "rate" || key == "total_rate") {
      std::optional<StreamRate> rate = ParseStreamRate(value);
      if (!rate) return bad("a rate such as 10M, 500k or 1G is needed");
      (key == "rate" ? settings.rate : settings.totalRate) = *rate;
    } else if (key == "probe_seconds") {
      if (!count(settings.probeSeconds, 1, 120)) return bad(range(1, 120));
    } else if (key == "max_test_seconds") {
      if (!count(settings.maxTestSeconds, 1, kLongestTest)) return bad(range(1, kLongestTest));
    } else if (key == "max_streams") {
      if (!count(settings.maxStreams, 1, 100000)) return bad(range(1, 100000));
    } else if (key == "requests_per_minute") {
      // Up to a billion: a benchmark from one address needs far more
      // than any customer.
      if (!count(settings.requestsPerMinute, 1, 1000000000)) return bad(range(1, 1000000000));
    } else if (key == "connections_per_address") {
      if (!count(settings.connectionsPerAddress, 1, 100000)) return bad(range(1, 100000));
    } else if (key == "max_connections") {
      if (!count(settings.maxConnections, 1, 1000000)) return bad(range(1, 1000000));
    } else if (key == "head_timeout_seconds") {
      if (!count(settings.headTimeoutSeconds, 1, 300)) return bad(range(1, 300));
    } else if (key == "idle_timeout_seconds" || key == "write_timeout_seconds") {
      uint32_t& target = key == "idle_timeout_seconds" ? settings.idleTimeoutSeconds
                                                       : settings.writeTimeoutSeconds;
      if (!count(target, 1, 3600)) return bad(range(1, 3600));
    } else if (key == "sender_margin_seconds" || key == "keepalive_seconds" ||
               key == "refusal_log_seconds") {
      uint32_t& target = key == "sender_margin_seconds" ? settings.senderMarginSeconds
                         : key == "keepalive_seconds"   ? settings.keepaliveSeconds
                                                        : settings.refusalLogSeconds;
      if (!count(target, 1, 3600)) return bad(range(1, 3600));
    } else if (key == "keepalive_requests") {
      if (!count(settings.keepaliveRequests, 1, 100000)) return bad(range(1, 100000));
    } else if (key == "ipv6_limit_prefix") {
      if (!count(settings.ipv6LimitPrefix, 32, 128)) return bad(range(32, 128));
    } else if (key == "download_min_bytes_per_second") {
      if (!count(settings.downloadMinBytesPerSecond, 1, 1000000000)) {
        return bad(range(1, 1000000000));
      }
    } else if (key == "drain_seconds") {
      // Unlike the other times, this one may be 0: a drain without grace time.
      if (!count(settings.drainSeconds, 0, 300)) return bad(range(0, 300));
    } else if (key == "follow_up") {
      settings.followUp = value;
    } else if (key == "iperf") {
      if (value.empty()) return bad("a program is needed");
      settings.iperf = value;
    } else if (key == "server_name") {
      // Empty: the host name, found at each record.
      if (!value.empty() && !IsNetworkName(value)) {
        return bad("one word of visible ASCII is needed");
      }
      settings.serverName = value;
    } else if (key == "records_dir") {
      if (!value.empty() && value.front() != '/') return bad("an absolute directory is needed");
      settings.recordsDir = value;
    } else if (key == "records_days") {
      if (!count(settings.recordsDays, 1, 3650)) return bad(range(1, 3650));
    } else if (key == "records_max_limit") {
      if (!count(settings.recordsMaxLimit, 1, 100000)) return bad(range(1, 100000));
    } else if (key == "metrics_from" || key == "proxy_protocol_from" || key == "records_from") {
      bool allowWide = false;
      std::optional<std::vector<IpPrefix>> prefixes = ParsePrefixList(value, allowWide);
      if (!prefixes) return bad("prefixes such as 127.0.0.1/32 or ::1/128 are needed");
      for (const IpPrefix& prefix : *prefixes) {
        if (IsWide(prefix) && !allowWide) {
          return bad(FormatIpPrefix(prefix) + " is wider than a /" +
                     std::to_string(prefix.address.v4 ? kWidestV4 : kWidestV6) +
                     "; write allow_wide on the line if that is meant");
        }
      }
      std::vector<IpPrefix>& list = key == "metrics_from"   ? settings.metricsFrom
                                    : key == "records_from" ? settings.recordsFrom
                                                            : settings.proxyProtocolFrom;
      // A default list gives way to the first line that sets it.
      bool& given = key == "records_from" ? recordsListGiven : metricsListGiven;
      // Only the first line of a key clears its default; later ones add to it. So two metrics_from
      // lines with one prefix each give a list of two, and a single "metrics_from=" with no value
      // leaves it empty. proxy_protocol_from is never cleared here.
      if (key != "proxy_protocol_from" && !given) {
        list.clear();
        given = true;
      }
      list.insert(list.end(), prefixes->begin(), prefixes->end());
    } else {
      return bad("unknown key");
    }
  }
  // Waits for the end of the file so that the order of lines doesn't matter: a rate=20M below the
  // network lines still reaches each network without its own. rateGiven stays false, which tells
  // the later check and the listing where the rate came from.
  for (NetworkRule& rule : settings.networks) {
    if (!rule.rateGiven) rule.rate = settings.rate;
  }
  if (std::optional<SettingsError> error = Contradiction(settings, lineNumber)) return *error;
  return settings;
}

const NetworkRule* NetworkOf(const ServerSettings& settings, const IpAddress& address) {
  const NetworkRule* best = nullptr;
  for (const NetworkRule& rule : settings.networks) {
    if (PrefixContains(rule.prefix, address) &&
        (!best || rule.prefix.length > best->prefix.length)) {
      best = &rule;
    }
  }
  return best;
}

// Gives the exact figure first because the second is rounded to a tenth: 10500000 reads "10500000
// bit/s, 10.5 Mbit/s", but 40000 shows as 0.0 Mbit/s.
std::string DescribeRate(const StreamRate& rate) {
  char mbits[32];
  std::snprintf(mbits, sizeof(mbits), "%.1f", static_cast<double>(rate.bitsPerSecond) / 1e6);
  return std::to_string(rate.bitsPerSecond) + " bit/s, " + mbits + " Mbit/s";
}

// Lists the values in force, defaults included, for a person to read. The notes in parentheses
// mean it can't be fed back as a settings file, and allow_wide is missing because it is not kept
// after parsing.
std::string DescribeSettings(const ServerSettings& settings) {
  std::ostringstream out;
  auto prefixes = [](const std::vector<IpPrefix>& list) {
    std::string text;
    for (const IpPrefix& prefix : list) {
      if (!text.empty()) text += ' ';
      text += FormatIpPrefix(prefix);
    }
    return text;
  };
  // Puts the brackets back that ParseListen took off. An address that doesn't parse gets them too.
  const bool v6 =
      !ParseIpAddress(settings.listenAddress) || !ParseIpAddress(settings.listenAddress)->v4;
  out << "listen=" << (v6 ? "[" : "") << settings.listenAddress << (v6 ? "]" : "") << ":"
      << settings.listenPort << "\n";
  out << "probe_text=" << settings.probeText << "\n";
  for (const NetworkRule& rule : settings.networks) {
    // Expects rates already filled in by ParseServerSettings; the note marks those taken from the
    // general rate.
    out << "network=" << rule.name << " " << FormatIpPrefix(rule.prefix)
        << " rate=" << rule.rate.text << " (" << DescribeRate(rule.rate)
        << (rule.rateGiven ? "" : ", the rate setting's") << ")\n";
  }
  out << "outside_network=" << settings.outsideNetwork << "\n";
  out << "rate=" << settings.rate.text << " (" << DescribeRate(settings.rate) << ")\n";
  out << "max_test_seconds=" << settings.maxTestSeconds << "\n";
  out << "max_streams=" << settings.maxStreams << "\n";
  out << "total_rate=" << settings.totalRate.text << " (" << DescribeRate(settings.totalRate)
      << ")\n";
  out << "probe_seconds=" << settings.probeSeconds << "\n";
  out << "requests_per_minute=" << settings.requestsPerMinute << "\n";
  out << "connections_per_address=" << settings.connectionsPerAddress << "\n";
  out << "max_connections=" << settings.maxConnections << "\n";
  out << "head_timeout_seconds=" << settings.headTimeoutSeconds << "\n";
  out << "idle_timeout_seconds=" << settings.idleTimeoutSeconds << "\n";
  out << "write_timeout_seconds=" << settings.writeTimeoutSeconds << "\n";
  out << "sender_margin_seconds=" << settings.senderMarginSeconds << "\n";
  out << "keepalive_requests=" << settings.keepaliveRequests << "\n";
  out << "keepalive_seconds=" << settings.keepaliveSeconds << "\n";
  out << "ipv6_limit_prefix=" << settings.ipv6LimitPrefix << "\n";
  out << "download_min_bytes_per_second=" << settings.downloadMinBytesPerSecond << "\n";
  out << "drain_seconds=" << settings.drainSeconds << "\n";
  out << "refusal_log_seconds=" << settings.refusalLogSeconds << "\n";
  out << "follow_up=" << settings.followUp << (settings.followUp.empty() ? " (none served)" : "")
      << "\n";
  out << "iperf=" << settings.iperf << "\n";
  out << "metrics_from=" << prefixes(settings.metricsFrom) << "\n";
  out << "proxy_protocol_from=" << prefixes(settings.proxyProtocolFrom) << "\n";
  out << "server_name=" << settings.serverName
      << (settings.serverName.empty() ? " (the host name)" : "") << "\n";
  out << "records_dir=" << settings.recordsDir
      << (settings.recordsDir.empty() ? " (no stream records kept)" : "") << "\n";
  out << "records_days=" << settings.recordsDays << "\n";
  out << "records_max_limit=" << settings.recordsMaxLimit << "\n";
  out << "records_from=" << prefixes(settings.recordsFrom) << "\n";
  return out.str();
}
