// The controller's platform queries on Win32: the version query under the
// Windows versions Wine can pretend to be, the local clock, and the duration
// dialog, driven from a second thread as a user would.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/system.h"
#include "controller/platform_query.h"
#include "controller/platform_tools.h"
#include "controller/startup_rules.h"
#include "controller/wide_text_win32.h"
#include "tests/support/wait_until.h"

using testsupport::WaitUntil;

namespace {

// Compares the version query, local clock, code page conversion and duration prompt with what the
// running system reports. Version cases write a registry value for the probe program, run it as a
// child and parse the line it prints, so the value has to exist before the child starts. Dialog
// cases block the test thread in AskDuration while a second thread finds the window, reads it or
// drives it with messages, and leaves its findings in captured variables that are read after the
// join. Whether the version cases run at all rests on an export that Wine's ntdll has and the one
// of Windows lacks.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// ---------------------------------------------------------------------------
// Version query

constexpr char kProbeKey[] = "Software\\Wine\\AppDefaults\\os_version_probe.exe";

// Wine reads the per-program Windows version when the program starts.
class WineVersionOverride {
 public:
  // The key is named after the probe's executable, so the override applies to that program and not
  // to this test process. If the key cannot be created or the value not written, ok_ stays false,
  // and ok() has to be asked before a probe result means anything.
  explicit WineVersionOverride(const char* version) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kProbeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    // A REG_SZ value is stored with its terminating zero, hence the added one: "win95" is written
    // as 6 bytes.
    ok_ = RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                         static_cast<DWORD>(strlen(version) + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  // Removes the whole key and not just the Version value, so the probe's next run without an
  // override sees the default again.
  ~WineVersionOverride() { RegDeleteTreeA(HKEY_CURRENT_USER, kProbeKey); }
  // A copy would delete the key in its own destructor while the first object still relies on it.
  WineVersionOverride(const WineVersionOverride&) = delete;
  WineVersionOverride& operator=(const WineVersionOverride&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Rebuilds the struct from the child's single line of output. For "win2k" the expected line is "1
// 2 5 0 1": queried, platform 2, version 5.0, workstation.
OsVersionInfo ProbeVersion() {
  std::string output = CaptureOutput(OwnProgramDirectory() + "os_version_probe.exe", "");
  OsVersionInfo info;
  int queried = 0, workstation = 0;
  // All five numbers must parse. Empty or cut-off output, as from a probe that did not start,
  // gives a fresh result instead of a half-filled one.
  if (std::sscanf(output.c_str(), "%d %u %u %u %d", &queried, &info.platformId, &info.major,
                  &info.minor, &workstation) != 5) {
    return {};
  }
  info.queried = queried != 0;
  info.isWorkstation = workstation != 0;
  return info;
}

TEST(OsVersionTest, EachWindowsVersionGetsItsNumber) {
  if (!RunningUnderWine()) GTEST_SKIP() << "pretending other Windows versions needs Wine";
  struct Case {
    const char* wineVersion;
    unsigned platformId, major, minor;
    int workstation;  // -1: not checked
    int number;       // -1: not checked
  } cases[] = {
      {"win95", 1, 4, 0, 0, 10},
      {"win98", 1, 4, 10, 0, 30},
      {"winme", 1, 4, 90, 0, 40},
      {"nt40", 2, 4, 0, 1, 20},
      {"win2k", 2, 5, 0, 1, 50},
      {"winxp", 2, 5, 1, 1, 60},
      {"winxp64", 2, 5, 2, 1, 60},
      {"win2003", 2, 5, 2, 0, 65},
      {"vista", 2, 6, 0, 1, 70},
      {"win2008", 2, 6, 0, 0, 75},
      // Wine 8 reports the product types of these two the wrong way round.
      {"win7", 2, 6, 1, -1, -1},
      {"win2008r2", 2, 6, 1, -1, -1},
      {"win8", 2, 6, 2, 1, 90},
      // A program without a compatibility manifest is told 6.2 from 8.1 on.
      {"win81", 2, 6, 2, 1, 90},
      {"win10", 2, 6, 2, 1, 90},
  };
  for (const Case& c : cases) {
    // Scoped to the loop body: it outlives the probe run below and is gone before the next version
    // is written.
    WineVersionOverride version(c.wineVersion);
    ASSERT_TRUE(version.ok()) << "cannot write " << kProbeKey;
    OsVersionInfo info = ProbeVersion();
    SCOPED_TRACE(c.wineVersion);
    // Stops the test here, because without an answer the field comparisons below would say
    // nothing.
    ASSERT_TRUE(info.queried);
    EXPECT_EQ(info.platformId, c.platformId);
    EXPECT_EQ(info.major, c.major);
    EXPECT_EQ(info.minor, c.minor);
    if (c.workstation >= 0) {
      EXPECT_EQ(info.isWorkstation, c.workstation == 1);
    }
    // The number can depend on the workstation flag (6.0 gives 70 or 75), so a case whose flag is
    // unreliable leaves out the number as well.
    if (c.number >= 0) {
      EXPECT_EQ(OsVersionNumber(info), c.number);
    }
  }
}

// Queries in this process and not through the probe, so it needs no Wine check. The bounds are
// loose because the version of the running system is not known beforehand.
TEST(OsVersionTest, ThisSystemIsAnsweredAndHasTheFirewallSwitch) {
  OsVersionInfo info = QueryOsVersion();
  EXPECT_TRUE(info.queried);
  EXPECT_EQ(info.platformId, static_cast<unsigned>(VER_PLATFORM_WIN32_NT));
  EXPECT_GE(info.major, 5u);
  EXPECT_TRUE(HasNetshFirewall());
}

// ---------------------------------------------------------------------------
// Local clock

TEST(LocalTimeTest, AgreesWithTheRuntimesLocalClock) {
  // Taken twice around the query, so a second or day change in between
  // cannot make the comparison fail.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // time() counts whole seconds, so equal readings before and after mean that the query fell
    // within that very second and `before` can stand for it.
    std::time_t before = std::time(nullptr);
    LocalTime now = QueryLocalTime();
    std::time_t after = std::time(nullptr);
    // A tick between the readings makes the attempt inconclusive, not wrong, so it is repeated,
    // three attempts at most.
    if (before != after) continue;
    std::tm local{};
    // The Windows runtime takes the result first and the time second, the reverse of the C
    // standard's localtime_s.
    localtime_s(&local, &before);
    // tm_year counts from 1900 and tm_mon from 0: 100 and 0 must match a year of 2000 and a month
    // of 1.
    EXPECT_EQ(now.year, local.tm_year + 1900);
    EXPECT_EQ(now.month, local.tm_mon + 1);
    EXPECT_EQ(now.day, local.tm_mday);
    EXPECT_EQ(now.hour, local.tm_hour);
    EXPECT_EQ(now.minute, local.tm_min);
    EXPECT_EQ(now.second, local.tm_sec);
    return;
  }
  FAIL() << "the clock never held still for one query";
}

// ---------------------------------------------------------------------------
// Duration dialog

constexpr char kTitle[] = "Ostra Revod Over Ovev 1.0";
// Has to equal the class name the dialog's window is created with, because WaitForDialog looks it
// up by class alone and ignores the title.
constexpr char kDialogClass[] = "LinecheckDurationDialog";
// The characters the prompt's Big5 bytes stand for.
constexpr wchar_t kPromptCharacters[] = L"請輸入測試秒數(最短測試時間60秒)";

// Input that cannot be converted gives an empty string, not the part before the error: "60"
// followed by a lone lead byte loses its digits too. The code page decides the reading, as the
// bytes AC ED are one character in Big5 and two in Windows-1252.
TEST(WideFromCodePageTest, BytesBecomeTheirCharacters) {
  struct Case {
    const char* name;
    unsigned codePage;
    std::string bytes;
    std::wstring expected;
  } cases[] = {
      {"the stored prompt", kBig5CodePage, kDurationPrompt, kPromptCharacters},
      {"ASCII stays itself", kBig5CodePage, "OK 60", L"OK 60"},
      {"one Big5 character", kBig5CodePage, "\xac\xed", L"秒"},
      {"the same bytes in Windows-1252", 1252, "\xac\xed", L"\u00ac\u00ed"},
      {"a lead byte without its trail byte", kBig5CodePage, "60\xac", L""},
      {"nothing", kBig5CodePage, "", L""},
      {"a code page the system lacks", 54321, "60", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideFromCodePage(c.codePage, c.bytes), c.expected) << c.name;
  }
}

// Replaces the standard input for one test and puts it back afterwards.
class StandardInput {
 public:
  // The old handle is saved in the initializer, before the body replaces it. The replacement is
  // not owned here: its creator closes it, after this object is gone.
  explicit StandardInput(HANDLE replacement) : saved_(GetStdHandle(STD_INPUT_HANDLE)) {
    SetStdHandle(STD_INPUT_HANDLE, replacement);
  }
  ~StandardInput() { SetStdHandle(STD_INPUT_HANDLE, saved_); }
  // A copy would put the saved handle back a second time, perhaps in the middle of another
  // replacement.
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

 private:
  HANDLE saved_;
};

// For a window of the same process this sends WM_GETTEXT, which also fetches an edit field's
// contents. Called from the driver thread, it returns only while the dialog's thread handles
// messages. Text beyond 511 bytes is cut.
std::string TextOf(HWND window) {
  char text[512] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// Reads UTF-16, so characters outside the ANSI code page survive. The size is in characters here,
// not in bytes as for TextOf.
std::wstring WideTextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// A child's rectangle in its parent's client coordinates: x, y, width, height.
std::string PlaceOf(HWND child) {
  RECT rect;
  GetWindowRect(child, &rect);
  // A null source window means screen coordinates, and the count of 2 maps both corners in one
  // call. A child at 110,110 on the screen, in a parent whose client area starts at 100,100, is
  // reported at 10,10.
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return std::to_string(rect.left) + "," + std::to_string(rect.top) + " " +
         std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top);
}

HWND ChildOfClass(HWND parent, const char* className) {
  return FindWindowExA(parent, nullptr, className, nullptr);
}

HWND WaitForDialog() {
  HWND dialog = nullptr;
  WaitUntil([&] {
    dialog = FindWindowA(kDialogClass, nullptr);
    // Existence is not enough, because a window can be found by its class before it has been
    // shown.
    return dialog != nullptr && IsWindowVisible(dialog);
  });
  // Tested again because the wait can end with the window found but still hidden; the caller gets
  // null then.
  return dialog != nullptr && IsWindowVisible(dialog) ? dialog : nullptr;
}

void TypeText(HWND edit, const std::string& text) {
  // Posted characters queue up in order, and the call returns before they are handled. The cast
  // keeps bytes from 0x80 up from being sign-extended.
  for (char c : text) PostMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 1);
}

// Posted so that the key passes through the dialog's message loop, behind characters already
// queued. A sent message would go straight to the window procedure.
void PressKey(HWND window, WPARAM key) {
  PostMessageA(window, WM_KEYDOWN, key, 1);
  // The two top bits mark a key that was down and is now released.
  PostMessageA(window, WM_KEYUP, key, 0xC0000001);
}

class DurationDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A small popup that is never shown: creating it is enough to learn whether the dialog can
    // exist here.
    HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    if (probe == nullptr) {
      GTEST_SKIP() << "no window can be created here; under Wine without a display run "
                      "scripts/test-windows.sh, which turns on Wine's null display driver";
    }
    DestroyWindow(probe);
  }

  // Shows the dialog on this thread while `user` acts on it from another;
  // returns the dialog's answer.
  template <typename User>
  std::string AskWith(User user) {
    StandardInput noInput(nullptr);  // not redirected: the dialog is shown
    // Taken before the driver starts, since inside the lambda the same call would name the
    // driver's own thread.
    const DWORD dialogThread = GetCurrentThreadId();
    // Shared by both threads, hence atomic: `acted` is set once `user` has returned, `answered`
    // once AskDuration has, and `stuck` when the driver gave up waiting for that.
    std::atomic<bool> acted{false}, answered{false}, stuck{false};
    std::thread driver([&] {
      HWND dialog = WaitForDialog();
      if (dialog == nullptr) return;
      // Runs on the driver thread and has to end the dialog by its last step; otherwise the wait
      // below runs out and the dialog is told to quit.
      user(dialog);
      acted = true;
      WaitUntil([&] { return answered.load(); });
      if (!answered) {
        // A failure, not a hung test.
        stuck = true;
        // GetMessage returns 0 for WM_QUIT, which ends a message loop on the dialog's thread, so
        // that AskDuration can return and the join is reached.
        PostThreadMessageA(dialogThread, WM_QUIT, 0, 0);
      }
    });
    // Blocks this thread until the dialog ends; whatever `user` does happens during this call.
    std::string answer = AskDuration(kTitle, kDurationPrompt, "60");
    // Must come before the join: the driver waits for this flag and would otherwise run out of
    // time and count the dialog as stuck.
    answered = true;
    driver.join();
    EXPECT_TRUE(acted) << "the dialog never appeared";
    EXPECT_FALSE(stuck) << "the dialog did not end";
    if (stuck) {
      MSG quit;
      // Takes a WM_QUIT that is still queued off this thread, as it would end the next dialog
      // shown here at once. Peeking does not block when there is none.
      PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    return answer;
  }
};

TEST_F(DurationDialogTest, LooksAsDescribed) {
  // Filled on the driver thread while the window exists and compared after AskWith has returned,
  // when the window handles are no longer usable.
  struct View {
    std::wstring prompt;
    std::string title, placeWindow, promptPlace, editText, editPlace, buttonText, buttonPlace;
    bool captionAndCloseBox = false, defaultButton = false, guiFont = false, editHasFocus = false;
    DWORD selection = 0;
  } view;
  std::string answer = AskWith([&view](HWND dialog) {
    HWND prompt = ChildOfClass(dialog, "Static");
    HWND edit = ChildOfClass(dialog, "Edit");
    HWND button = ChildOfClass(dialog, "Button");
    // Focus and caret are set right after the window shows.
    DWORD threadId = GetWindowThreadProcessId(dialog, nullptr);
    // If the wait runs out, the last values seen stay in `view`, and the expectations below report
    // them.
    WaitUntil(
        [&] {
          GUITHREADINFO info{};
          info.cbSize = sizeof info;
          // GetFocus would answer for the calling thread's own queue, so the dialog's thread is
          // asked by its id.
          view.editHasFocus = GetGUIThreadInfo(threadId, &info) && info.hwndFocus == edit;
          // The start of the selection is in the low word and its end in the high word. A caret
          // after "60" with nothing selected is 2 in both.
          view.selection = static_cast<DWORD>(SendMessageA(edit, EM_GETSEL, 0, 0));
          return view.editHasFocus && view.selection == MAKELONG(2, 2);
        },
        std::chrono::seconds(5));
    RECT rect;
    GetWindowRect(dialog, &rect);
    // The corner a centred 300 by 130 window should have: 362,319 on a 1024 by 768 screen. Only
    // the distance from it is stored, so the expected "0,0 300x130" fits any screen size.
    const int left = (GetSystemMetrics(SM_CXSCREEN) - 300) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - 130) / 2;
    view.placeWindow = std::to_string(rect.left - left) + "," + std::to_string(rect.top - top) +
                       " " + std::to_string(rect.right - rect.left) + "x" +
                       std::to_string(rect.bottom - rect.top);
    view.title = TextOf(dialog);
    LONG style = GetWindowLongA(dialog, GWL_STYLE);
    // WS_CAPTION consists of two bits, so a plain nonzero test would also accept a window with
    // just a border.
    view.captionAndCloseBox = (style & WS_CAPTION) == WS_CAPTION && (style & WS_SYSMENU);
    view.prompt = WideTextOf(prompt);
    view.promptPlace = PlaceOf(prompt);
    view.editText = TextOf(edit);
    view.editPlace = PlaceOf(edit);
    view.buttonText = TextOf(button);
    view.buttonPlace = PlaceOf(button);
    // The button type is a number in the low style bits, not a flag, so it is masked out before it
    // is compared.
    view.defaultButton = (GetWindowLongA(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
    view.guiFont = true;
    for (HWND control : {prompt, edit, button}) {
      view.guiFont &= reinterpret_cast<HGDIOBJ>(SendMessageA(control, WM_GETFONT, 0, 0)) == font;
    }
    // Comes last, because Enter ends the dialog and the controls read above go with it.
    PressKey(edit, VK_RETURN);
  });

  EXPECT_EQ(view.title, kTitle);
  EXPECT_EQ(view.placeWindow, "0,0 300x130") << "centred, 300 by 130";
  EXPECT_TRUE(view.captionAndCloseBox);
  // Its characters whatever the ANSI code page: drawn as ANSI text, the Big5
  // bytes would read as other characters wherever that is not Big5's.
  EXPECT_EQ(view.prompt, kPromptCharacters);
  EXPECT_EQ(view.promptPlace, "10,10 280x22");
  EXPECT_EQ(view.editText, "60");
  EXPECT_EQ(view.editPlace, "10,32 275x21");
  EXPECT_TRUE(view.editHasFocus);
  EXPECT_EQ(LOWORD(view.selection), 2) << "caret after the default";
  EXPECT_EQ(HIWORD(view.selection), 2) << "nothing selected";
  EXPECT_EQ(view.buttonText, "OK");
  EXPECT_EQ(view.buttonPlace, "110,67 80x25");
  EXPECT_TRUE(view.defaultButton);
  EXPECT_TRUE(view.guiFont);
  EXPECT_EQ(answer, "60");
}

// Cancelling gives an empty answer, the same as confirming an emptied field, so the answer alone
// does not tell the two apart. Text is not checked or trimmed: " 90x " comes back with its spaces.
TEST_F(DurationDialogTest, AnswersAsTheUserEndsIt) {
  enum class End { Enter, OkButton, Escape, CloseBox };
  struct Case {
    const char* name;
    bool replaceDefault;
    std::string typed;
    End end;
    std::string expected;
  } cases[] = {
      {"typing at the caret extends the default", false, "5", End::Enter, "605"},
      {"Enter gives the text verbatim", true, " 90x ", End::Enter, " 90x "},
      {"the OK button", true, "120", End::OkButton, "120"},
      {"an emptied field", true, "", End::Enter, ""},
      {"Escape cancels", true, "120", End::Escape, ""},
      {"the close box cancels", true, "120", End::CloseBox, ""},
  };
  for (const Case& c : cases) {
    std::string answer = AskWith([&c](HWND dialog) {
      HWND edit = ChildOfClass(dialog, "Edit");
      if (c.replaceDefault) {
        // The range 0 to -1 selects everything, and WM_CLEAR deletes it. Without these two, typing
        // goes on after the default, as in the case where "5" gives "605".
        PostMessageA(edit, EM_SETSEL, 0, -1);
        PostMessageA(edit, WM_CLEAR, 0, 0);
      }
      TypeText(edit, c.typed);
      switch (c.end) {
        case End::Enter:
          PressKey(edit, VK_RETURN);
          break;
        case End::Escape:
          PressKey(edit, VK_ESCAPE);
          break;
        case End::OkButton:
          // Once the typing has been handled: a sent click jumps the queue.
          WaitUntil([&] { return TextOf(edit) == c.typed; }, std::chrono::seconds(5));
          SendMessageA(ChildOfClass(dialog, "Button"), BM_CLICK, 0, 0);
          break;
        case End::CloseBox:
          // The command a click on the close box raises. Being posted, it is handled after the
          // typed characters.
          PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
          break;
      }
    });
    EXPECT_EQ(answer, c.expected) << c.name;
  }
}

// With the input redirected the answer is read from it instead.
TEST(DurationAnswerFromInputTest, OneLineIsTheAnswer) {
  // The line end is dropped in either form, while leading spaces stay. An empty line means the
  // default "60", but input that ends before any line gives an empty answer.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"120\r\nmore\r\n", "120"}, {" 90x\n", " 90x"}, {"\r\n", "60"}, {"61x", "61x"}, {"", ""},
  };
  for (const Case& c : cases) {
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    DWORD written = 0;
    if (!c.input.empty()) {
      WriteFile(writeEnd, c.input.data(), static_cast<DWORD>(c.input.size()), &written, nullptr);
    }
    // Closed before the read so that the input has an end: "61x" has no newline, and a reader
    // would otherwise wait for more.
    CloseHandle(writeEnd);
    {
      // The inner scope puts the old standard input back before readEnd is closed.
      StandardInput input(readEnd);
      EXPECT_EQ(AskDuration(kTitle, kDurationPrompt, "60"), c.expected) << c.input;
    }
    CloseHandle(readEnd);
  }
}

}  // namespace
