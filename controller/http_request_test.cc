// Tables for the requests' texts and the URL rule.
#include "controller/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SplitUrlTest, Table) {
  struct Case {
    std::string url;
    bool hasHost;
    std::string host;
    uint16_t port;
    std::string path;
  };
  const Case kCases[] = {
      {"http://speedtest.example/ip/", true, "speedtest.example", 80, "ip/"},
      {"http://speedtest.example:81/ip/", true, "speedtest.example", 81, "ip/"},
      {"http://10.0.0.1", true, "10.0.0.1", 80, ""},
      {"http://10.0.0.1/", true, "10.0.0.1", 80, ""},
      {"http://10.0.0.1:8080", true, "10.0.0.1", 8080, ""},
      {"http://h:/x", true, "h", 80, "x"},
      {"http://h:65535/x", true, "h", 65535, "x"},
      {"ftp://h/a/b?v=1.0&t=%2090", true, "h", 80, "a/b?v=1.0&t=%2090"},
      {"http://h/iperftest.php?v=1.0&t=60", true, "h", 80, "iperftest.php?v=1.0&t=60"},
      {"://h/x", true, "h", 80, "x"},
      // Refused: no "://", no host, a port that is no port, bytes that
      // would change the request's lines.
      {"speedtest.example/ip/", false, "", 80, ""},
      {"http:/h/ip/", false, "", 80, ""},
      {"http:///ip/", false, "", 80, ""},
      {"http://h:0/", false, "", 80, ""},
      {"http://h:65536/", false, "", 80, ""},
      {"http://h:99999999999/", false, "", 80, ""},
      {"http://h:8a/", false, "", 80, ""},
      {"http://h/a b", false, "", 80, ""},
      {"http://h/x\r\nX-Injected: 1", false, "", 80, ""},
      {"http://h\r\nX: y/x", false, "", 80, ""},
      {std::string("http://h/x\0y", 12), false, "", 80, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.hasHost, c.hasHost);
    if (!c.hasHost) continue;
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

// Both texts come from the same UrlParts, so the ":81" row shows the difference: GET repeats the
// port in its Host line, HEAD leaves it out.
TEST(RequestTextTest, HostHeaderCarriesThePortOnlyForGetAndOnlyWhenNot80) {
  struct Case {
    std::string url;
    std::string head;
    std::string get;
  };
  const Case kCases[] = {
      {"http://speedtest.example/ip/",
       "HEAD /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: speedtest.example\r\n\r\n",
       "GET /ip/ HTTP/1.1\r\nAccept: */*\r\nHost: speedtest.example\r\nConnection: close\r\n\r\n"},
      {"http://speedtest.example:81/iperfkill.php?v=1.0",
       "HEAD /iperfkill.php?v=1.0 HTTP/1.1\r\nAccept: */*\r\nHost: speedtest.example\r\n\r\n",
       "GET /iperfkill.php?v=1.0 HTTP/1.1\r\nAccept: */*\r\nHost: speedtest.example:81\r\n"
       "Connection: close\r\n\r\n"},
      {"http://10.1.2.3", "HEAD / HTTP/1.1\r\nAccept: */*\r\nHost: 10.1.2.3\r\n\r\n",
       "GET / HTTP/1.1\r\nAccept: */*\r\nHost: 10.1.2.3\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    UrlParts parts = SplitUrl(c.url);
    // Stops here on a refused URL, whose host and path are empty and would only add misleading
    // text mismatches.
    ASSERT_TRUE(parts.hasHost);
    EXPECT_EQ(HeadRequestText(parts), c.head);
    EXPECT_EQ(GetRequestText(parts), c.get);
  }
}

}  // namespace
