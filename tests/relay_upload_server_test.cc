// The upload body as a real server reads it: bodies written by
// WriteUploadBody, posted by the real wget with the relay's parameters to
// the reference results server, whose PHP multipart parser must give back
// the measurement log byte for byte.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "common/system.h"
#include "tests/support/files.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/results_server_posix.h"
#include "tests/support/scratch_directory.h"
#include "relay/upload.h"

using namespace testsupport;

namespace {

using std::chrono::seconds;

TEST(UploadServerTest, ResultsServerStoresTheLogByteForByte) {
  // wget goes straight to the loopback server, never through a proxy.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"}) unsetenv(name);

  ScratchDirectory scratch("relay_upload_");
  std::string temp = scratch.Sub("temp");
  std::string store = scratch.Sub("store");
  int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ResultsServer server(store, port);
  ASSERT_TRUE(server.ready());

  std::string manyLines;
  for (int i = 0; i < 5000; ++i) {
    manyLines += "[  1] " + std::to_string(i) + ".0000-" + std::to_string(i + 1) +
                 ".0000 sec  1.25 MBytes  10.5 Mbits/sec   0.001 ms 0/892 (0%)\r\n";
  }
  struct Case {
    const char* name;
    std::string log;
  };
  const Case cases[] = {
      {"a short test",
       "[  1] local 127.0.0.1 port 5001 connected with 127.0.0.1 port 40000\r\n"
       "[  1] 0.0000-3.0018 sec  3.75 MBytes  10.5 Mbits/sec   0.001 ms 0/2678 (0%)\r\n"},
      {"spaces, quotes and bytes above 127",
       "   \r\n'quoted' \"twice\"\r\n\xa4\xa4\xa4\xe5 \xff\r\n"},
      {"one line", "x\r\n"},
      {"a long test", manyLines},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile((scratch.path / "iperf.log").string(), c.log);
    ASSERT_TRUE(WriteUploadBody((scratch.path / "iperf.log").string(), temp + "/duvorada.log"));
    // The relay's own call, except that the test waits for wget.
    ASSERT_TRUE(LaunchProgram("wget", WgetParameters(kNullDevice, server.Url()), temp,
                              LaunchHidden | LaunchWait));
    std::vector<std::string> uploads = server.WaitForUploads(++stored, seconds(20));
    ASSERT_EQ(uploads.size(), stored);
    EXPECT_EQ(server.UploadBytes(uploads.back()), c.log);
  }
}

}  // namespace
