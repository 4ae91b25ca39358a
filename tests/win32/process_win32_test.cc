// Process control details that exist only on Windows: the process list
// record, the OEM-to-ANSI conversion, standard error shared with the child,
// and the shell's second try.
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/system.h"

namespace fs = std::filesystem;

namespace {

std::string HelperPath() { return OwnProgramDirectory() + "..\\child_helper.exe"; }

std::string OwnImageName() {
  std::string path = OwnProgramPath();
  return path.substr(path.find_last_of("\\/") + 1);
}

TEST(ProcessListTest, FindsThisVeryProcessByItsImageName) {
  // The walk of the process list fails outright when its record size does
  // not fit this build; then nothing is ever found.
  std::string name = OwnImageName();
  EXPECT_EQ(FindProcessByImageName(name), GetCurrentProcessId());
  std::string upper = name;
  CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  EXPECT_EQ(FindProcessByImageName(upper), GetCurrentProcessId());
  EXPECT_EQ(FindProcessByImageName(OwnProgramPath()), 0u) << "a name with a folder never matches";
  EXPECT_EQ(FindProcessByImageName(""), 0u);
}

TEST(CaptureOutputTest, OemTextBecomesAnsiText) {
  if (GetOEMCP() == GetACP()) GTEST_SKIP() << "OEM and ANSI code pages are the same here";
  // Bytes of letters both code pages have (in 437: e acute, u umlaut, n tilde).
  const std::string oem = "\x82\x81\xa4";
  std::wstring wide(oem.size(), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), wide.data(),
                      static_cast<int>(wide.size()));
  std::string ansi(oem.size() * 2, '\0');
  int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                   ansi.data(), static_cast<int>(ansi.size()), nullptr, nullptr);
  ansi.resize(static_cast<size_t>(length));
  ASSERT_NE(ansi, oem);

  // The argument reaches the child as the same ANSI bytes, which it prints.
  EXPECT_EQ(CaptureOutput(HelperPath(), "lf:" + oem + " lf:plain"), ansi + "\rplain\r");
}

TEST(ChildHandlesTest, StandardErrorIsTheCallersOwn) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE errorRead, errorWrite;
  ASSERT_TRUE(CreatePipe(&errorRead, &errorWrite, &inheritable, 0));
  HANDLE savedError = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, errorWrite);
  LaunchResult launch = LaunchProgram(HelperPath(), "err:to\\sstderr lf:to\\sstdout", "",
                                      LaunchKeep | LaunchReadOutput);
  SetStdHandle(STD_ERROR_HANDLE, savedError);
  CloseHandle(errorWrite);
  ASSERT_NE(launch.child, nullptr);

  EXPECT_EQ(ReadChildLine(launch.child), "to stdout");
  while (ChildIsActive(launch.child)) ReadChildLine(launch.child);
  ReleaseChild(launch.child);
  // The child has ended, so the pipe is at its end once drained.
  std::string error;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(errorRead, buffer, sizeof buffer, &got, nullptr) && got > 0)
    error.append(buffer, got);
  CloseHandle(errorRead);
  EXPECT_EQ(error, "to stderr\n");
}

TEST(ChildHandlesTest, OutputPipeBreaksWhenTheChildEnds) {
  // No other process may hold our read end, nor the child's write end stay
  // with us: a read after the child's end returns at once.
  LaunchResult launch =
      LaunchProgram(HelperPath(), "raw:partial", "", LaunchKeep | LaunchReadOutput);
  ASSERT_NE(launch.child, nullptr);
  EXPECT_EQ(ReadChildLine(launch.child), "partial");
  EXPECT_EQ(ReadChildLine(launch.child), "");
  ReleaseChild(launch.child);
}

// The shell finds programs registered under App Paths, which the command
// line search does not know.
class ShellFallbackTest : public ::testing::Test {
 protected:
  static constexpr char kAlias[] = "lc_shell_only_helper.exe";
  static constexpr char kKey[] =
      "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\lc_shell_only_helper.exe";

  void SetUp() override {
    dir_ = fs::temp_directory_path() / "lc_shell_fallback";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    std::string target = fs::absolute(fs::path(HelperPath())).lexically_normal().string();
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(target.c_str()),
                   static_cast<DWORD>(target.size() + 1));
    RegCloseKey(key);
  }
  void TearDown() override {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kKey);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

TEST_F(ShellFallbackTest, StartsWhatCreateProcessCannotFind) {
  fs::path marker = dir_ / "ran.txt";
  LaunchResult launch =
      LaunchProgram(kAlias, "touch:" + marker.string(), "", LaunchWait | LaunchKeep);
  ASSERT_TRUE(launch.started);
  ASSERT_NE(launch.child, nullptr);
  EXPECT_EQ(ChildProcessId(launch.child), -1) << "no process id through the shell";
  EXPECT_TRUE(fs::exists(marker)) << "waited for";
  EXPECT_FALSE(ChildIsActive(launch.child));
  EXPECT_EQ(PendingOutputBytes(launch.child), 0u) << "no pipe through the shell";
  ReleaseChild(launch.child);
}

TEST_F(ShellFallbackTest, ReadingOutputRulesTheShellOut) {
  for (uint32_t flags : {8u, 12u, 14u}) {
    LaunchResult launch = LaunchProgram(kAlias, "lf:x", "", flags);
    EXPECT_FALSE(launch.started) << "flags " << flags;
    EXPECT_EQ(launch.child, nullptr);
  }
  EXPECT_EQ(CaptureOutput(kAlias, "lf:x"), "");
}

}  // namespace
