// The digest check and start of the follow-up program on Win32: BCrypt's
// SHA-256, and a start that happens while the checked file is still held.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/system.h"
#include "common/verified_launch.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"

using namespace testsupport;

namespace fs = std::filesystem;

namespace {

// Checks digests against known SHA-256 values and checks that a program starts only when its
// digest matches. Each test copies the marker program into its own directory and takes the copy's
// digest. A start shows in the started.txt that the copy writes into its working directory; a
// refused start shows in that file staying away for a while. A hook between check and start lets
// one test try to change the file at just that moment.
std::string MarkerPath() { return OwnProgramDirectory() + "started_marker.exe"; }

std::string Upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Takes the full time when nothing appears, so callers expecting no start pass 500 ms and those
// expecting one allow 10000.
bool AppearsWithin(const fs::path& path, int milliseconds) {
  return WaitForFile(path, std::chrono::milliseconds(milliseconds));
}

class VerifiedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("lc_verified_") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    program_ = dir_ / "Quickrate.exe";
    fs::copy_file(MarkerPath(), program_);
    // The digest comes from the function under test itself; DigestOfKnownContents is what ties
    // that function to real SHA-256 values.
    digest_ = Sha256OfFile(program_.string());
  }
  void TearDown() override {
    // The started program may still be closing its file.
    WaitUntil(
        [&] {
          std::error_code ignored;
          // remove_all reports failure as -1 converted to uintmax_t. Any other count, 0 included,
          // ends the retries.
          return fs::remove_all(dir_, ignored) != static_cast<uintmax_t>(-1);
        },
        std::chrono::seconds(2));
  }

  fs::path dir_, program_;
  std::string digest_;
};

TEST_F(VerifiedLaunchTest, DigestOfKnownContents) {
  struct Case {
    std::string contents, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The standard long vector: a million "a", many reads.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    fs::path file = dir_ / "known";
    // The two-argument helper from testsupport, not the Win32 function of the same name used
    // further down.
    WriteFile(file, c.contents);
    EXPECT_EQ(Sha256OfFile(file.string()), c.digest) << c.contents.size() << " bytes";
  }
  // An empty string means failure. It cannot be mistaken for the digest of an empty file, which
  // has 64 digits like the others.
  EXPECT_EQ(Sha256OfFile((dir_ / "missing").string()), "");
  EXPECT_EQ(Sha256OfFile(dir_.string()), "") << "a directory has no digest";
}

TEST_F(VerifiedLaunchTest, StartsOnlyOnAMatchingDigest) {
  ASSERT_EQ(digest_.size(), 64u);
  std::string wrong = digest_;
  // Picks a digit sure to differ: '0' becomes '1', and anything else becomes '0'. The length stays
  // 64, so only the value can cause the refusal.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string expected;
    VerifiedLaunchResult result;
  } cases[] = {
      {"lower case", digest_, VerifiedLaunchResult::Started},
      {"upper case", Upper(digest_), VerifiedLaunchResult::Started},
      {"one digit differs", wrong, VerifiedLaunchResult::CheckFailed},
      {"no digest set", "", VerifiedLaunchResult::CheckFailed},
      {"a digest cut short", digest_.substr(0, 63), VerifiedLaunchResult::CheckFailed},
  };
  for (const Case& c : cases) {
    fs::path started = dir_ / "work" / "started.txt";
    // The program the case before started may still hold its file open.
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code error;
      // Removing a file that does not exist is no error, so the first case passes at once. A
      // marker left from an earlier case would make a refused start look like a real one.
      fs::remove(started, error);
      return !error;
    })) << c.name;
    EXPECT_EQ(LaunchIfDigestMatches(program_.string(), c.expected, (dir_ / "work").string()),
              c.result)
        << c.name;
    bool ran = AppearsWithin(started, c.result == VerifiedLaunchResult::Started ? 10000 : 500);
    EXPECT_EQ(ran, c.result == VerifiedLaunchResult::Started) << c.name;
  }
  EXPECT_TRUE(fs::exists(program_)) << "nothing is deleted here";
}

TEST_F(VerifiedLaunchTest, RunsInTheGivenOrTheCallersDirectory) {
  char saved[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, saved);
  fs::create_directories(dir_ / "own");
  SetCurrentDirectoryA((dir_ / "own").string().c_str());
  // An empty directory argument stands for the caller's current directory, which is why that is
  // changed for the length of this call.
  VerifiedLaunchResult result = LaunchIfDigestMatches(program_.string(), digest_, "");
  SetCurrentDirectoryA(saved);
  EXPECT_EQ(result, VerifiedLaunchResult::Started);
  EXPECT_TRUE(AppearsWithin(dir_ / "own" / "started.txt", 10000));
}

// What another program tries between the check and the start.
struct Interference {
  // `opened` records that the hook ran, not that any open succeeded. Without it, a hook that was
  // never called would look the same as one whose attempts all failed.
  bool opened = false, written = false, deleted = false, renamed = false, readable = false;
};
// Kept outside the test because the hook receives only a path and has no other way to hand back
// what it found.
Interference interference;

void InterfereWithCheckedFile(const std::string& path) {
  interference = {};
  interference.opened = true;
  // Shares everything, so a refusal comes from how the holder opened the file and not from this
  // request.
  HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (writer != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    interference.written = WriteFile(writer, "MZ", 2, &written, nullptr) && written == 2;
    CloseHandle(writer);
  }
  interference.deleted = DeleteFileA(path.c_str()) != 0;
  interference.renamed = MoveFileA(path.c_str(), (path + ".moved").c_str()) != 0;
  // Sharing only reading, this open would fail if the holder had write access itself, so success
  // also shows that the file is held just for reading.
  HANDLE reader =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  interference.readable = reader != INVALID_HANDLE_VALUE;
  if (interference.readable) CloseHandle(reader);
}

TEST_F(VerifiedLaunchTest, TheCheckedFileCannotChangeBeforeItStarts) {
  SetAfterCheckHookForTests(InterfereWithCheckedFile);
  VerifiedLaunchResult result =
      LaunchIfDigestMatches(program_.string(), digest_, (dir_ / "work").string());
  // Removed before the checks, so that later launches in this process run without interference.
  SetAfterCheckHookForTests(nullptr);
  EXPECT_EQ(result, VerifiedLaunchResult::Started);
  EXPECT_TRUE(interference.opened) << "the hook ran";
  EXPECT_FALSE(interference.written);
  EXPECT_FALSE(interference.deleted);
  EXPECT_FALSE(interference.renamed);
  EXPECT_TRUE(interference.readable) << "others may still read it";
  EXPECT_TRUE(AppearsWithin(dir_ / "work" / "started.txt", 10000));
  // Confirms from the contents that the file on disk is still the one that was checked.
  EXPECT_EQ(Sha256OfFile(program_.string()), digest_);
}

TEST_F(VerifiedLaunchTest, AFileOthersMayStillWriteIsNotChecked) {
  // Someone holds the file open for writing: it could change after the
  // check, so the check refuses it.
  HANDLE writer = CreateFileA(program_.string().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // This handle shares everything, so the refusal below comes from the check, which does not
  // accept another writer, and not from the writer shutting it out.
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LaunchIfDigestMatches(program_.string(), digest_, (dir_ / "work").string()),
            VerifiedLaunchResult::CheckFailed);
  CloseHandle(writer);
  EXPECT_FALSE(AppearsWithin(dir_ / "work" / "started.txt", 500));
}

TEST_F(VerifiedLaunchTest, AMatchingFileThatIsNoProgramFailsToStart) {
  fs::path text = dir_ / "Quickrate.exe.txt";
  WriteFile(text, "abc");
  // The digest is that of "abc", so the check passes and the failure comes from the start itself.
  // The missing file below fails one step earlier, at the check.
  EXPECT_EQ(
      LaunchIfDigestMatches(text.string(),
                            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""),
      VerifiedLaunchResult::LaunchFailed);
  EXPECT_EQ(LaunchIfDigestMatches((dir_ / "missing.exe").string(), digest_, ""),
            VerifiedLaunchResult::CheckFailed);
}

}  // namespace
