// The process environment and file system on Win32.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/system.h"

namespace fs = std::filesystem;

namespace {

// Compares the file, environment, directory and command line helpers with results set up through
// the standard library and direct Win32 calls. Each test works in a temporary directory named
// after it, which is emptied first, so remains of an aborted run do not matter. Tests that change
// the TEMP variable or the current directory save the old value and put it back, because both
// belong to the whole process.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("lc_system_") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const char* name) { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(SystemTest, FileSizeTellsFilesDirectoriesAndNothingApart) {
  std::ofstream(dir_ / "five.bin", std::ios::binary) << "12345";
  std::ofstream(dir_ / "empty.bin", std::ios::binary);
  char system[MAX_PATH] = {};
  // More than three characters means that the path reaches past the drive root, so its first three
  // can stand for the root.
  ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 3u);
  const std::string drive(system, 3);  // a drive root such as "C:\"
  struct Case {
    std::string path;
    // Negative values are answers of their own: -1 for nothing there, -2 for a directory. An empty
    // file is 0 and not a failure.
    int64_t size;
  } cases[] = {
      {Path("five.bin"), 5},
      {Path("empty.bin"), 0},
      {Path("missing.bin"), -1},
      {Path("sub"), -2},
      {drive, -2},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FileSizeOfPath(c.path), c.size) << "'" << c.path << "'";
}

TEST_F(SystemTest, WholeFilesAreReadByteForByte) {
  // The explicit length is needed because of the zero byte, at which the string would otherwise
  // end after "b". A text-mode read would also alter the line end and stop at 0x1A.
  const std::string bytes("a\r\nb\0c\x1a\xff", 8);
  std::ofstream(dir_ / "data.bin", std::ios::binary) << bytes;
  std::string contents = "old";
  ASSERT_TRUE(ReadWholeFile(Path("data.bin"), contents));
  EXPECT_EQ(contents, bytes);
  contents = "kept";
  EXPECT_FALSE(ReadWholeFile(Path("missing.bin"), contents));
  EXPECT_FALSE(ReadWholeFile(Path("sub"), contents));
  EXPECT_EQ(contents, "kept") << "nothing changes on failure";
}

TEST_F(SystemTest, RemoveFileDeletesFilesOnly) {
  std::ofstream(dir_ / "gone.txt") << "x";
  EXPECT_TRUE(RemoveFile(Path("gone.txt")));
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));
  EXPECT_FALSE(RemoveFile(Path("gone.txt")));
  // "sub" is empty, so it is refused for being a directory and not for having contents.
  EXPECT_FALSE(RemoveFile(Path("sub")));
}

TEST_F(SystemTest, EnvironmentAndTemporaryDirectoryAreTakenAsStored) {
  char saved[MAX_PATH] = {};
  DWORD savedLength = GetEnvironmentVariableA("TEMP", saved, MAX_PATH);
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"C:\\Temp\\", "C:\\Temp\\"},  // no separator taken away
      {"D:\\x y", "D:\\x y"},        // nor added
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableA("TEMP", c.value);
    EXPECT_EQ(TemporaryDirectory(), c.expected);
    EXPECT_EQ(EnvironmentValue("TEMP"), c.expected);
  }
  // Longer than MAX_PATH (260), so a fixed buffer of that size would not hold it.
  std::string longValue(1000, 'v');
  SetEnvironmentVariableA("LC_LONG_VALUE", longValue.c_str());
  EXPECT_EQ(EnvironmentValue("LC_LONG_VALUE"), longValue);
  SetEnvironmentVariableA("LC_LONG_VALUE", nullptr);
  // A length of 0 is taken as unset, and a null value removes the variable again.
  SetEnvironmentVariableA("TEMP", savedLength > 0 ? saved : nullptr);
}

TEST_F(SystemTest, CurrentDirectoryAndOwnProgram) {
  char saved[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryA((dir_ / "sub").string().c_str()));
  std::string current = QueryCurrentDirectory();
  // Restored before the checks, since Windows does not delete a directory that is still a
  // process's current one.
  SetCurrentDirectoryA(saved);
  EXPECT_EQ(fs::path(current), fs::canonical(dir_ / "sub"));
  EXPECT_NE(current.back(), '\\') << "no separator added";

  std::string own = OwnProgramPath();
  EXPECT_TRUE(fs::exists(own));
  EXPECT_EQ(fs::path(own).filename().string(), "system_win32_test.exe");
  std::string folder = OwnProgramDirectory();
  EXPECT_EQ(folder.back(), '\\');
  // The folder is an exact prefix including its backslash, so a file name can be appended
  // directly.
  EXPECT_EQ(own.substr(0, folder.size()), folder);
}

TEST_F(SystemTest, FirstParameterComesFromTheProgramsOwnCommandLine) {
  const std::string probe = OwnProgramDirectory() + "command_line_probe.exe";
  struct Case {
    // Quotes are removed and end the parameter, so "90 " keeps its space and "rest" is left out,
    // while a tab does not end it. The brackets make an empty parameter visible.
    std::string arguments, expected;
  } cases[] = {
      {"", "[]"},
      {"30", "[30]"},
      {"\"90 \" rest", "[90 ]"},
      {"\"\"", "[]"},
      {"61x\tmore", "[61x\tmore]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureOutput(probe, c.arguments), c.expected + "\r") << c.arguments;
  }
}

}  // namespace
