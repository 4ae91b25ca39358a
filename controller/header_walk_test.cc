/*
 * Checks how a probe response is cut into lines and words, then what a whole walk leaves in the
 * session. The first test fixes the leading line feed that later lines keep, which the second
 * relies on when it searches for headers inside a line.
 */
#include "controller/header_walk.h"

#include <gtest/gtest.h>

namespace {

struct Walked {
  std::string address, network;
};

// Each call uses a fresh session, because the walk advances an index stored there and a reused one
// would start part-way through.
Walked Walk(const std::string& response) {
  TestSession session;
  session.probeResponse = response;
  WalkProbeHeaders(session);
  return {session.publicAddress, session.networkName};
}

}  // namespace

TEST(HeaderWalk, LinesAreCutAtCarriageReturns) {
  const std::string text = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
  EXPECT_EQ(ResponseLine(text, 1), "HTTP/1.1 200 OK");
  EXPECT_EQ(ResponseLine(text, 2), "\nA: b");
  EXPECT_EQ(ResponseLine(text, 3), "\n");
  // The text holds three CRs and so four pieces; the last is the lone LF after the final CR, and
  // index 5 is the first one beyond the end.
  EXPECT_EQ(ResponseLine(text, 4), "\n");
  EXPECT_EQ(ResponseLine(text, 5), "");
  EXPECT_EQ(SecondWord("\nClient-IP-Address: 1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(SecondWord("\nNetwork: KELM-FTTX more"), "KELM-FTTX");
  // Without a blank after the colon the line has no second word, so the address stays empty.
  EXPECT_EQ(SecondWord("\nClient-IP-Address:1.2.3.4"), "");
}

TEST(HeaderWalk, FindsTheAddressAndTheNetwork) {
  struct Case {
    const char* response;
    const char* address;
    const char* network;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nClient-IP-Address: 203.0.113.2\r\nNetwork: KELM-FTTX\r\n\r\n",
       "203.0.113.2", "KELM-FTTX"},
      // The network header first ends the walk before the address.
      {"HTTP/1.1 200 OK\r\nNetwork: KELM-FTTX\r\nClient-IP-Address: 203.0.113.2\r\n\r\n", "",
       "KELM-FTTX"},
      // Any line holding the word ends the walk where it stands.
      {"HTTP/1.1 200 OK\r\nX-Network-Type: fibre\r\nClient-IP-Address: 203.0.113.2\r\n\r\n", "",
       "fibre"},
      {"HTTP/1.1 200 OK\r\nClient-IP-Address:203.0.113.2\r\nNetwork: KELM-FTTX\r\n\r\n", "",
       "KELM-FTTX"},
      // A later address line overwrites an earlier one.
      {"HTTP/1.1 200 OK\r\nClient-IP-Address: 1.1.1.1\r\nClient-IP-Address: 1.2.3.4\r\n"
       "Network: KELM-FTTX x\r\n\r\n",
       "1.2.3.4", "KELM-FTTX"},
      {"HTTP/1.1 200 OK\r\nClient-IP-Address: 1.2.3.4\r\n\r\n", "1.2.3.4", ""},
      {"", "", ""},
      {"garbage without any carriage return", "", ""},
  };
  for (const Case& c : cases) {
    Walked walked = Walk(c.response);
    EXPECT_EQ(walked.address, c.address) << c.response;
    EXPECT_EQ(walked.network, c.network) << c.response;
  }
}
