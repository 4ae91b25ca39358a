/*
 * Holds three things to exact bytes: the wget command line, the relay's paths and the upload body
 * on disk. The first two are pure string functions and need no files. The body tests run in a
 * fixture that gives each one its own directory; they write a log there, call WriteUploadBody and
 * compare the whole body file with head, log lines and tail.
 */
#include "relay/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/command_line.h"
#include "relay/run_relay.h"
#include "tests/support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;

const char kUrl[] = "http://results.example/raruzadizuvavavir.php";

TEST(WgetParametersTest, ThreePiecesJoinedAsWgetExpectsThem) {
  EXPECT_EQ(WgetParameters("NUL", kUrl),
            "-qONUL --post-file=duvorada.log --header=\"Content-Type: multipart/form-Data; "
            "boundary=FILEUPLOAD\" http://results.example/raruzadizuvavavir.php");
  EXPECT_EQ(WgetParameters("/dev/null", kUrl),
            "-qO/dev/null --post-file=duvorada.log --header=\"Content-Type: multipart/form-Data; "
            "boundary=FILEUPLOAD\" http://results.example/raruzadizuvavavir.php");
}

// The blank after "Content-Type:" and the one after the semicolon sit inside the double quotes, so
// the header stays one argument and the quotes themselves are gone after the split. Without them
// wget would take the pieces for further URLs.
TEST(WgetParametersTest, SplitIntoFourArgumentsForWget) {
  std::vector<std::string> argv =
      SplitCommandLineArguments(BuildCommandLine("wget", WgetParameters("NUL", kUrl)));
  std::vector<std::string> expected = {
      "wget", "-qONUL", "--post-file=duvorada.log",
      "--header=Content-Type: multipart/form-Data; boundary=FILEUPLOAD", kUrl};
  EXPECT_EQ(argv, expected);
}

// The separator is an argument and not the platform's own, so both forms are checked on any
// system. The log's path stays relative to the current directory; only the body moves to the
// temporary one.
TEST(RelayPathsTest, PlainConcatenation) {
  RelayPaths windows = RelayPathsFor("C:\\Users\\u\\AppData\\Local\\Temp", '\\');
  EXPECT_EQ(windows.logPath, "iperf.log");
  EXPECT_EQ(windows.bodyPath, "C:\\Users\\u\\AppData\\Local\\Temp\\duvorada.log");
  EXPECT_EQ(windows.tempDir, "C:\\Users\\u\\AppData\\Local\\Temp");

  // TEMP not set: the root of the current drive; wget runs in the current
  // directory (an empty working directory).
  RelayPaths unset = RelayPathsFor("", '\\');
  EXPECT_EQ(unset.bodyPath, "\\duvorada.log");
  EXPECT_EQ(unset.tempDir, "");

  EXPECT_EQ(RelayPathsFor("/tmp", '/').bodyPath, "/tmp/duvorada.log");
}

class UploadBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = testsupport::MakeScratchDirectory(std::string("relay_upload_") + info->name() + "_");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with paths
    // that were never set.
    ASSERT_FALSE(dir_.empty());
    logPath_ = (dir_ / "iperf.log").string();
    bodyPath_ = (dir_ / "duvorada.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps CR LF and lone LF as given on every platform. The unnamed stream is closed
  // at the end of the statement, so the bytes are in the file before the code under test opens it.
  void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  std::string logPath_;
  std::string bodyPath_;
};

// Spelled out instead of built from kUploadBodyHead, so a change to that array fails here.
const char kHead[] =
    "--FILEUPLOAD\r\n"
    "Content-Disposition: form-data; name='userfile'; filename='duvorada.log'\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n";
// The leading CR LF is the empty first line of kUploadBodyTail: a log that ends in CR LF is
// followed by a blank line before the closing boundary.
const char kTail[] = "\r\n--FILEUPLOAD--\r\n";

TEST_F(UploadBodyTest, LogLinesBetweenHeadAndTail) {
  struct Case {
    const char* name;
    std::string log;
    std::string part;  // what the body holds between head and tail
  };
  // The 6 in the names is the four head lines plus the two tail lines. In the last case "A\nB" is
  // read as two lines and each is written back with CR LF, so the part is longer than the log.
  const Case cases[] = {
      {"three lines, N + 6 = 9", "A\r\nB\r\nC\r\n", "A\r\nB\r\nC\r\n"},
      {"empty log, 6 lines", "", ""},
      {"bytes kept as they are", "  \r\n\xff\xfe\x80 x\r\n[  1] 0/1 (0%)\r\n",
       "  \r\n\xff\xfe\x80 x\r\n[  1] 0/1 (0%)\r\n"},
      {"LF ends and a last line without end", "A\nB", "A\r\nB\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(logPath_, c.log);
    EXPECT_TRUE(WriteUploadBody(logPath_, bodyPath_));
    EXPECT_EQ(ReadFile(bodyPath_), kHead + c.part + kTail);
  }
}

// WriteUploadBody does not look at whether the log opened, so the result stays true and head and
// tail meet with nothing between them.
TEST_F(UploadBodyTest, LogThatCannotBeReadGivesAnEmptyPart) {
  EXPECT_TRUE(WriteUploadBody((dir_ / "missing.log").string(), bodyPath_));
  EXPECT_EQ(ReadFile(bodyPath_), std::string(kHead) + kTail);

  fs::create_directory(logPath_);  // a directory where the log should be
  EXPECT_TRUE(WriteUploadBody(logPath_, bodyPath_));
  EXPECT_EQ(ReadFile(bodyPath_), std::string(kHead) + kTail);
}

TEST_F(UploadBodyTest, EarlierBodyIsReplacedNotAppended) {
  // Far longer than the new body, so a file opened without being cut to zero would still end in
  // x's.
  WriteFile(bodyPath_, std::string(5000, 'x'));
  WriteFile(logPath_, "A\r\n");
  EXPECT_TRUE(WriteUploadBody(logPath_, bodyPath_));
  EXPECT_EQ(ReadFile(bodyPath_), std::string(kHead) + "A\r\n" + kTail);
}

TEST_F(UploadBodyTest, BodyThatCannotBeCreatedIsReportedAndNothingIsWritten) {
  WriteFile(logPath_, "A\r\n");
  std::string unreachable = (dir_ / "no such dir" / "duvorada.log").string();
  // The missing parent directory makes Create fail. Later lines are still offered to the file, but
  // each result is combined with the earlier one, so the false cannot turn back into true.
  EXPECT_FALSE(WriteUploadBody(logPath_, unreachable));
  EXPECT_FALSE(fs::exists(unreachable));
  EXPECT_EQ(ReadFile(logPath_), "A\r\n");  // the log is only read
}

}  // namespace
