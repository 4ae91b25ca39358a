/*
 * Feeds small settings texts to the parser and checks the record or the refusal that comes back.
 * Good texts go through Parsed, which supplies a network rule where one is lacking and turns a
 * refusal into a test failure; bad texts go straight to ParseServerSettings, so nothing is added
 * to them. The larger groups are tables walked by one loop, with the case's text attached to a
 * failure. Rates are also tested on their own, and the printed description is searched for
 * expected lines.
 */
#include "test_server/server_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace {

// Every usable file names at least one network; one is added to texts
// without any.
ServerSettings Parsed(std::string text) {
  // Only a line that begins with network= counts, so the word inside a comment does not stop the
  // extra rule. The rule goes last, behind a newline of its own: a text such as rate=1.5k has no
  // line end, and the two would otherwise run together as one value.
  if (text.find("\nnetwork=") == std::string::npos && !text.starts_with("network=")) {
    text += "\nnetwork=BASE 192.0.2.0/24\n";
  }
  auto parsed = ParseServerSettings(text);
  // ADD_FAILURE marks the test failed without leaving it, so the caller's checks still run,
  // against a default record with no networks. The message printed here is the one that tells the
  // cause.
  if (auto* error = std::get_if<SettingsError>(&parsed)) {
    ADD_FAILURE() << text << ": " << DescribeSettingsError(*error);
    return {};
  }
  return std::get<ServerSettings>(parsed);
}

// Lines starting with # or ; and blank lines set nothing, so the values below, the network list
// aside, must be the initialisers of ServerSettings. Changing a default means changing it here
// too.
TEST(ServerSettings, DefaultsWithoutLines) {
  const ServerSettings settings = Parsed("# nothing set\n\n; nor here\n");
  EXPECT_EQ(settings.listenAddress, "0.0.0.0");
  EXPECT_EQ(settings.listenPort, 80);
  EXPECT_EQ(settings.probeText, "KELMP");
  // This is the rule Parsed added. It has to be an ASSERT, because the next line indexes the
  // vector. BASE is written without a rate and so shows the default 10M.
  ASSERT_EQ(settings.networks.size(), 1u);
  EXPECT_EQ(settings.networks[0].rate.text, "10M");
  EXPECT_EQ(settings.outsideNetwork, "OUTSIDE");
  EXPECT_EQ(settings.rate.text, "10M");
  EXPECT_EQ(settings.maxTestSeconds, 300u);
  EXPECT_EQ(settings.maxStreams, 32u);
  EXPECT_EQ(settings.rate.bitsPerSecond, 10000000u);
  EXPECT_EQ(settings.totalRate.bitsPerSecond, 900000000u);
  EXPECT_EQ(settings.probeSeconds, 12u);
  EXPECT_EQ(settings.requestsPerMinute, 60u);
  EXPECT_EQ(settings.connectionsPerAddress, 16u);
  EXPECT_EQ(settings.maxConnections, 4096u);
  EXPECT_EQ(settings.headTimeoutSeconds, 10u);
  EXPECT_EQ(settings.idleTimeoutSeconds, 15u);
  EXPECT_EQ(settings.writeTimeoutSeconds, 15u);
  EXPECT_EQ(settings.senderMarginSeconds, 5u);
  EXPECT_EQ(settings.keepaliveRequests, 100u);
  EXPECT_EQ(settings.keepaliveSeconds, 60u);
  EXPECT_EQ(settings.ipv6LimitPrefix, 64u);
  EXPECT_EQ(settings.downloadMinBytesPerSecond, 32768u);
  EXPECT_EQ(settings.drainSeconds, 10u);
  EXPECT_EQ(settings.refusalLogSeconds, 10u);
  EXPECT_EQ(settings.followUp, "");
  EXPECT_EQ(settings.iperf, "iperf");
  ASSERT_EQ(settings.metricsFrom.size(), 1u);
  EXPECT_EQ(FormatIpPrefix(settings.metricsFrom[0]), "127.0.0.1/32");
  EXPECT_TRUE(settings.proxyProtocolFrom.empty());
}

// Some texts sit on the edge of a range whose next value is refused in BadLineNamesLineAndKey:
// max_test_seconds takes 4294966 but not 4294967, and a proxy prefix passes at /8 but not at /7. A
// byte order mark at the start must not hide the first key.
TEST(ServerSettings, GoodLines) {
  struct Case {
    std::string text;
    std::function<void(const ServerSettings&)> check;
  };
  const Case cases[] = {
      {"listen=127.0.0.1:0",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.listenAddress, "127.0.0.1");
         EXPECT_EQ(s.listenPort, 0);
       }},
      {"  listen = [::1]:8080  \r",
       [](const ServerSettings& s) {
         // Blanks around key and value and the carriage return are dropped. The brackets keep the
         // address's colons apart from the port's and are not stored; without them, ::1:80 is
         // refused.
         EXPECT_EQ(s.listenAddress, "::1");
         EXPECT_EQ(s.listenPort, 8080);
       }},
      {"probe_text=ABCDE", [](const ServerSettings& s) { EXPECT_EQ(s.probeText, "ABCDE"); }},
      {"network=KELM-FTTX 203.0.113.0/24 rate=100M",
       [](const ServerSettings& s) {
         ASSERT_EQ(s.networks.size(), 1u);
         EXPECT_EQ(s.networks[0].name, "KELM-FTTX");
         EXPECT_EQ(FormatIpPrefix(s.networks[0].prefix), "203.0.113.0/24");
         EXPECT_EQ(s.networks[0].rate.text, "100M");
         EXPECT_EQ(s.networks[0].rate.bitsPerSecond, 100000000u);
       }},
      // A network without a rate takes the rate setting, even one set later.
      {"network=A 10.0.0.0/8\nrate=5m",
       [](const ServerSettings& s) {
         // The rate line follows the network line, so the rule can only be filled in once the
         // later line is known. It gets both the spelling 5m and the number 5 x 10^6, while
         // rateGiven stays false.
         ASSERT_EQ(s.networks.size(), 1u);
         EXPECT_EQ(s.networks[0].rate.text, "5m");
         EXPECT_EQ(s.networks[0].rate.bitsPerSecond, 5000000u);
         EXPECT_FALSE(s.networks[0].rateGiven);
       }},
      {"network=A 10.0.0.0/8\nnetwork=B 10.1.0.0/16 rate=1G\nnetwork=C 2001:db8::/32\n"
       "total_rate=2G",
       [](const ServerSettings& s) {
         // B lies inside A, which is allowed; only the same prefix twice is refused. The
         // total_rate line is needed, because B's 1G is above the default total of 900M.
         ASSERT_EQ(s.networks.size(), 3u);
         EXPECT_EQ(s.networks[1].rate.bitsPerSecond, 1000000000u);
         EXPECT_FALSE(s.networks[2].prefix.address.v4);
       }},
      {"outside_network=ELSEWHERE",
       [](const ServerSettings& s) { EXPECT_EQ(s.outsideNetwork, "ELSEWHERE"); }},
      {"rate=1.5k", [](const ServerSettings& s) { EXPECT_EQ(s.rate.bitsPerSecond, 1500u); }},
      {"total_rate=2G",
       [](const ServerSettings& s) { EXPECT_EQ(s.totalRate.bitsPerSecond, 2000000000u); }},
      {"max_test_seconds=4294966",
       [](const ServerSettings& s) { EXPECT_EQ(s.maxTestSeconds, 4294966u); }},
      {"max_streams=4", [](const ServerSettings& s) { EXPECT_EQ(s.maxStreams, 4u); }},
      {"requests_per_minute=1",
       [](const ServerSettings& s) { EXPECT_EQ(s.requestsPerMinute, 1u); }},
      {"connections_per_address=100",
       [](const ServerSettings& s) { EXPECT_EQ(s.connectionsPerAddress, 100u); }},
      {"max_connections=20000",
       [](const ServerSettings& s) { EXPECT_EQ(s.maxConnections, 20000u); }},
      {"head_timeout_seconds=3",
       [](const ServerSettings& s) { EXPECT_EQ(s.headTimeoutSeconds, 3u); }},
      {"idle_timeout_seconds=60",
       [](const ServerSettings& s) { EXPECT_EQ(s.idleTimeoutSeconds, 60u); }},
      {"write_timeout_seconds=30",
       [](const ServerSettings& s) { EXPECT_EQ(s.writeTimeoutSeconds, 30u); }},
      {"probe_seconds=30", [](const ServerSettings& s) { EXPECT_EQ(s.probeSeconds, 30u); }},
      {"follow_up=/srv/Quickrate.exe",
       [](const ServerSettings& s) { EXPECT_EQ(s.followUp, "/srv/Quickrate.exe"); }},
      {"iperf=/usr/local/bin/iperf",
       [](const ServerSettings& s) { EXPECT_EQ(s.iperf, "/usr/local/bin/iperf"); }},
      // The first metrics_from line replaces the default; later ones add.
      {"metrics_from=10.0.0.0/8, ::1/128\nmetrics_from=192.0.2.7",
       [](const ServerSettings& s) {
         ASSERT_EQ(s.metricsFrom.size(), 3u);
         EXPECT_EQ(FormatIpPrefix(s.metricsFrom[0]), "10.0.0.0/8");
         EXPECT_EQ(FormatIpPrefix(s.metricsFrom[1]), "::1/128");
         EXPECT_EQ(FormatIpPrefix(s.metricsFrom[2]), "192.0.2.7/32");
       }},
      {"metrics_from=", [](const ServerSettings& s) { EXPECT_TRUE(s.metricsFrom.empty()); }},
      {"proxy_protocol_from=198.51.100.1 198.51.100.2",
       [](const ServerSettings& s) { EXPECT_EQ(s.proxyProtocolFrom.size(), 2u); }},
      {"sender_margin_seconds=1\nkeepalive_requests=1\nkeepalive_seconds=5\n"
       "ipv6_limit_prefix=128\ndownload_min_bytes_per_second=1\ndrain_seconds=0\n"
       "refusal_log_seconds=60",
       [](const ServerSettings& s) {
         // For the sender margin, the request count and the download minimum, 1 is the smallest
         // value taken, as 0 is refused; drain_seconds does take 0.
         EXPECT_EQ(s.senderMarginSeconds, 1u);
         EXPECT_EQ(s.keepaliveRequests, 1u);
         EXPECT_EQ(s.keepaliveSeconds, 5u);
         EXPECT_EQ(s.ipv6LimitPrefix, 128u);
         EXPECT_EQ(s.downloadMinBytesPerSecond, 1u);
         EXPECT_EQ(s.drainSeconds, 0u);
         EXPECT_EQ(s.refusalLogSeconds, 60u);
       }},
      // Wide prefixes only when the line says so.
      {"proxy_protocol_from=0.0.0.0/0 allow_wide\nmetrics_from=::/0, allow_wide",
       [](const ServerSettings& s) {
         // allow_wide is a mark on its line, not an entry, so each list holds one prefix. It may
         // follow a blank or a comma.
         ASSERT_EQ(s.proxyProtocolFrom.size(), 1u);
         EXPECT_EQ(s.proxyProtocolFrom[0].length, 0);
         ASSERT_EQ(s.metricsFrom.size(), 1u);
       }},
      {"proxy_protocol_from=10.0.0.0/8 2001:db8::/32",
       [](const ServerSettings& s) { EXPECT_EQ(s.proxyProtocolFrom.size(), 2u); }},
      {"\xEF\xBB\xBFmax_streams=2\n# max_streams=3\n",
       [](const ServerSettings& s) { EXPECT_EQ(s.maxStreams, 2u); }},
      {"max_streams=2\nmax_streams=5",
       [](const ServerSettings& s) { EXPECT_EQ(s.maxStreams, 5u); }},
      // The stream records: none kept unless a directory is set; read from
      // loopback only unless records_from says otherwise.
      {"server_name=",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.recordsDir, "");
         EXPECT_EQ(s.serverName, "");
         EXPECT_EQ(s.recordsDays, 14u);
         ASSERT_EQ(s.recordsFrom.size(), 2u);
         EXPECT_EQ(FormatIpPrefix(s.recordsFrom[0]), "127.0.0.0/8");
         EXPECT_EQ(FormatIpPrefix(s.recordsFrom[1]), "::1/128");
       }},
      {"records_dir=/var/lib/linecheck-test-server\nserver_name=ts1\nrecords_days=90\n"
       "records_max_limit=20000\nrecords_from=192.0.2.7\nrecords_from=2001:db8::/48",
       [](const ServerSettings& s) {
         EXPECT_EQ(s.recordsDir, "/var/lib/linecheck-test-server");
         EXPECT_EQ(s.serverName, "ts1");
         EXPECT_EQ(s.recordsDays, 90u);
         EXPECT_EQ(s.recordsMaxLimit, 20000u);
         // The first records_from line replaces both loopback defaults and the second adds to it,
         // giving 2 entries instead of 4.
         ASSERT_EQ(s.recordsFrom.size(), 2u);
         EXPECT_EQ(FormatIpPrefix(s.recordsFrom[0]), "192.0.2.7/32");
         EXPECT_EQ(FormatIpPrefix(s.recordsFrom[1]), "2001:db8::/48");
       }},
  };
  // An ASSERT inside a check returns from that lambda only, so the remaining cases still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(Parsed(c.text));
  }
}

// Many one-line texts here have no network line, yet their own key is expected, so a fault in a
// line must be reported ahead of the missing network. The cases on wide prefixes and contradicting
// limits include a network, so its absence cannot be the reason for the refusal.
TEST(ServerSettings, BadLineNamesLineAndKey) {
  struct Case {
    std::string text;
    int line;
    std::string key;
  };
  // When two settings clash, the line blamed is one that was written. With rate=1G and
  // total_rate=500M it is the rate's line, though the total comes later. With only total_rate=5M
  // written it is that line, as the 10M it clashes with is a default.
  const Case cases[] = {
      {"colour=blue", 1, "colour"},
      {"# fine\nmax_streams=2\nlisten 0.0.0.0:80", 3, "listen 0.0.0.0:80"},
      {"listen=0.0.0.0", 1, "listen"},
      {"listen=localhost:80", 1, "listen"},
      {"listen=0.0.0.0:65536", 1, "listen"},
      {"listen=::1:80", 1, "listen"},
      {"probe_text=KELM", 1, "probe_text"},
      {"probe_text=kelmp", 1, "probe_text"},
      {"network=KELM-FTTX", 1, "network"},
      {"network=", 1, "network"},
      {"network=KELM-FTTX 203.0.113.0/33", 1, "network"},
      {"network=KELM-FTTX 203.0.113.5/24", 1, "network"},
      {"network=KELM-FTTX 203.0.113.0/24 rate=fast", 1, "network"},
      {"network=KELM-FTTX 203.0.113.0/24 rate=1M rate=2M", 1, "network"},
      {"network=KELM-FTTX 203.0.113.0/24 extra", 1, "network"},
      {"network=A 10.0.0.0/8\n\nnetwork=B 10.0.0.0/8", 3, "network"},
      {"rate=10X", 1, "rate"},
      {"rate=0", 1, "rate"},
      {"rate=", 1, "rate"},
      {"total_rate=-5M", 1, "total_rate"},
      {"probe_seconds=0", 1, "probe_seconds"},
      {"probe_seconds=121", 1, "probe_seconds"},
      {"max_test_seconds=0", 1, "max_test_seconds"},
      {"max_test_seconds=4294967", 1, "max_test_seconds"},
      {"max_test_seconds=60s", 1, "max_test_seconds"},
      {"max_streams=0", 1, "max_streams"},
      {"requests_per_minute=many", 1, "requests_per_minute"},
      {"requests_per_minute=1000000001", 1, "requests_per_minute"},
      {"connections_per_address=-1", 1, "connections_per_address"},
      {"iperf=", 1, "iperf"},
      {"max_connections=0", 1, "max_connections"},
      {"head_timeout_seconds=0", 1, "head_timeout_seconds"},
      {"head_timeout_seconds=301", 1, "head_timeout_seconds"},
      {"idle_timeout_seconds=3601", 1, "idle_timeout_seconds"},
      {"write_timeout_seconds=", 1, "write_timeout_seconds"},
      {"metrics_from=everyone", 1, "metrics_from"},
      {"proxy_protocol_from=10.0.0.1/8", 1, "proxy_protocol_from"},
      {"outside_network=TWO WORDS", 1, "outside_network"},
      {"sender_margin_seconds=0", 1, "sender_margin_seconds"},
      {"keepalive_requests=0", 1, "keepalive_requests"},
      {"ipv6_limit_prefix=31", 1, "ipv6_limit_prefix"},
      {"download_min_bytes_per_second=0", 1, "download_min_bytes_per_second"},
      {"drain_seconds=301", 1, "drain_seconds"},
      {"records_dir=var/lib/records", 1, "records_dir"},
      {"records_days=0", 1, "records_days"},
      {"records_max_limit=100001", 1, "records_max_limit"},
      {"server_name=two words", 1, "server_name"},
      {"records_from=loopback", 1, "records_from"},
      {"network=A 10.0.0.0/8\nrecords_from=0.0.0.0/0", 2, "records_from"},
      // Settings that would hurt, each refused with its line.
      {"network=A 10.0.0.0/8\nproxy_protocol_from=0.0.0.0/0", 2, "proxy_protocol_from"},
      {"network=A 10.0.0.0/8\nproxy_protocol_from=198.51.100.1 10.0.0.0/7", 2,
       "proxy_protocol_from"},
      {"network=A 10.0.0.0/8\nmetrics_from=0.0.0.0/0", 2, "metrics_from"},
      {"network=A 10.0.0.0/8\nmetrics_from=0.0.0.0/-0", 2, "metrics_from"},
      {"network=A 10.0.0.0/8\nmetrics_from=2001::/16", 2, "metrics_from"},
      {"# cut short by an editor\nlisten=0.0.0.0:80\n", 2, "network"},
      {"network=A 10.0.0.0/8 rate=1G\ntotal_rate=500M", 1, "network"},
      {"rate=1G\nnetwork=A 10.0.0.0/8\ntotal_rate=500M", 1, "rate"},
      {"network=A 10.0.0.0/8\ntotal_rate=5M", 2, "total_rate"},
      {"network=A 10.0.0.0/8\nconnections_per_address=100\nmax_connections=50", 2,
       "connections_per_address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseServerSettings(c.text);
    // Stops here if the text was accepted, since std::get would throw on the other alternative.
    // This ASSERT is in the test body, so it also ends the loop and later cases are not tried.
    ASSERT_TRUE(std::holds_alternative<SettingsError>(parsed));
    const SettingsError& error = std::get<SettingsError>(parsed);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.key, c.key);
    const std::string message = DescribeSettingsError(error);
    EXPECT_NE(message.find("line " + std::to_string(c.line)), std::string::npos) << message;
    EXPECT_NE(message.find(c.key), std::string::npos) << message;
  }
}

// Calls the parser directly, because Parsed would add a network and make these texts good. A file
// holding just a byte order mark must count as empty, not as a line with an unknown key.
TEST(ServerSettings, EmptyFileIsRefused) {
  for (const char* text : {"", "\n\n", "\xEF\xBB\xBF"}) {
    auto parsed = ParseServerSettings(text);
    ASSERT_TRUE(std::holds_alternative<SettingsError>(parsed)) << text;
    const std::string message = DescribeSettingsError(std::get<SettingsError>(parsed));
    EXPECT_NE(message.find("no network line"), std::string::npos) << message;
  }
}

// Line rates in SI units, whatever the letter case: 100M is 100 Mbit/s,
// not iperf's 100 x 2^20.
TEST(StreamRate, SiUnitsInEitherCase) {
  struct Case {
    const char* text;
    uint64_t bits;  // 0: refused
  };
  // A point needs digits on both sides and at most one suffix letter may follow, so .5M, 5.M, 10MB
  // and 10Mi fail. Fractions must come out exact: 1.5k is 1500. The upper limit lies somewhere
  // from 1000G, which passes, to below 2000G, which does not.
  const Case cases[] = {
      {"1", 1},
      {"1000", 1000},
      {"10k", 10000},
      {"10K", 10000},
      {"10m", 10000000},
      {"10M", 10000000},
      {"1g", 1000000000},
      {"1G", 1000000000},
      {"0.5M", 500000},
      {"100M", 100000000},
      {"20M", 20000000},
      {"1.5k", 1500},
      {"1000G", 1000000000000},
      {"", 0},
      {"M", 0},
      {".5M", 0},
      {"5.M", 0},
      {"1.2.3", 0},
      {"10MB", 0},
      {"10 M", 0},
      {"-1", 0},
      {"0", 0},
      {"2000G", 0},
      {"1e6", 0},
      {"10Mi", 0},
      {"10T", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rate = ParseStreamRate(c.text);
    // 0 can mark a refusal because a rate of 0 is itself refused, so no good case needs it.
    if (c.bits == 0) {
      EXPECT_FALSE(rate.has_value());
    } else {
      ASSERT_TRUE(rate.has_value());
      EXPECT_EQ(rate->bitsPerSecond, c.bits);
      EXPECT_EQ(rate->text, c.text);
    }
  }
}

TEST(ServerSettings, DescriptionReadsBack) {
  const std::string text =
      "listen=127.0.0.1:8080\nnetwork=KELM-FTTX 203.0.113.0/24 rate=100M\nmax_streams=4\n"
      "metrics_from=::1/128\n";
  const std::string description = DescribeSettings(Parsed(text));
  // Lines are searched for one at a time, so their order may change without breaking the test.
  // Each ends in a newline, which keeps max_streams=4 from matching max_streams=40. The rate,
  // total_rate and probe_seconds lines are not in the text above and show that defaults are
  // printed too.
  for (const char* line :
       {"listen=127.0.0.1:8080\n", "max_streams=4\n", "metrics_from=::1/128\n",
        "network=KELM-FTTX 203.0.113.0/24 rate=100M (100000000 bit/s, 100.0 "
        "Mbit/s)\n",
        "rate=10M (10000000 bit/s, 10.0 Mbit/s)\n",
        "total_rate=900M (900000000 bit/s, 900.0 Mbit/s)\n", "probe_seconds=12\n"}) {
    EXPECT_NE(description.find(line), std::string::npos) << line << "\n" << description;
  }
}

}  // namespace
