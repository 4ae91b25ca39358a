// The test server's settings: "key=value" lines with "#" comments, read
// into one record, or the first bad line with its number and key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "test_server/ip_prefix.h"

/// A line rate as operators write it: a number with an optional suffix,
/// k, M or G (either letter case) for 10^3, 10^6 and 10^9 bits per second.
/// iperf is handed the plain number of bits per second, since its own
/// upper-case suffixes count in 1024s.
struct StreamRate {
  std::string text;  // as written in the settings
  uint64_t bitsPerSecond = 0;
  bool operator==(const StreamRate&) const = default;
};
std::optional<StreamRate> ParseStreamRate(std::string_view text);

struct NetworkRule {
  std::string name;
  IpPrefix prefix;
  StreamRate rate;
  bool rateGiven = false;  // false: the "rate" setting's
  int line = 0;            // where it was written
};

struct ServerSettings {
  std::string listenAddress = "0.0.0.0";
  uint16_t listenPort = 80;
  std::string probeText = "KELMP";
  std::vector<NetworkRule> networks;
  std::string outsideNetwork = "OUTSIDE";
  StreamRate rate{"10M", 10'000'000};
  uint32_t maxTestSeconds = 300;
  uint32_t maxStreams = 32;
  StreamRate totalRate{"900M", 900'000'000};
  uint32_t probeSeconds = 12;  // longest probe burst after a kill trigger
  uint32_t requestsPerMinute = 60;
  uint32_t connectionsPerAddress = 16;
  uint32_t maxConnections = 4096;     // open connections, all addresses
  uint32_t headTimeoutSeconds = 10;   // a request head, from the connect or its first byte
  uint32_t idleTimeoutSeconds = 15;   // a kept connection between requests
  uint32_t writeTimeoutSeconds = 15;  // each piece of an answer the client takes
  uint32_t senderMarginSeconds = 5;   // a sender past its time and this is killed
  uint32_t keepaliveRequests = 100;   // requests on one connection, then it closes
  uint32_t keepaliveSeconds = 60;     // life of one connection, then it closes after an answer
  uint32_t ipv6LimitPrefix = 64;      // IPv6 clients are counted by this prefix
  uint32_t downloadMinBytesPerSecond = 32768;  // slower downloads are cut
  uint32_t drainSeconds = 10;       // SIGTERM: health checks still answered (503) this long
  uint32_t refusalLogSeconds = 10;  // refusals are logged as one count per client this often
  std::string followUp;             // empty: none served
  std::string iperf = "iperf";
  std::vector<IpPrefix> metricsFrom = {*ParseIpPrefix("127.0.0.1/32")};
  std::vector<IpPrefix> proxyProtocolFrom;
  // The stream records: kept in recordsDir (empty: none kept) for
  // recordsDays, served on /streams to recordsFrom, at most
  // recordsMaxLimit a request.
  std::string serverName;  // empty: the host name
  std::string recordsDir;
  uint32_t recordsDays = 14;
  uint32_t recordsMaxLimit = 10000;
  std::vector<IpPrefix> recordsFrom = {*ParseIpPrefix("127.0.0.0/8"), *ParseIpPrefix("::1/128")};
  /// The line each key was last set on (absent: the default), for messages.
  std::map<std::string, int> lineOf;
};

struct SettingsError {
  int line = 0;     // from 1
  std::string key;  // as written; the line's start when it has no '='
  std::string reason;
};

/// Message naming the line and the key, for the operator.
std::string DescribeSettingsError(const SettingsError& error);

/// Reads a whole settings text over the defaults. Keys given twice: the
/// later value holds, except "network" (each line adds one) and the prefix
/// lists (each line adds its prefixes to those of earlier lines). Refuses,
/// naming the line, settings that would hurt: no network line at all (an
/// empty or cut-short file), a PROXY or metrics prefix wider than /8 (IPv4)
/// or /32 (IPv6) without "allow_wide" on its line, a stream rate above
/// total_rate, limits that contradict each other.
std::variant<ServerSettings, SettingsError> ParseServerSettings(std::string_view text);

/// The network an address belongs to: the rule of its longest matching
/// prefix, or none.
const NetworkRule* NetworkOf(const ServerSettings& settings, const IpAddress& address);

/// A rate in bit/s and Mbit/s, as --check-config shows it: "20000000 bit/s,
/// 20.0 Mbit/s".
std::string DescribeRate(const StreamRate& rate);

/// Every setting as understood, one "key=value" line each, for
/// --check-config.
std::string DescribeSettings(const ServerSettings& settings);
