// The console on Win32. The window cases read back what the console holds
// (attributes, characters, title, pending input) and need a real console;
// the stream cases put pipes in place of the standard handles.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.h"

namespace {

// ---------------------------------------------------------------------------
// A real console

// Output goes to a screen buffer of its own, so nothing else written to
// the console (the test's own report) lands among what is read back.
class ConsoleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode;
    // GetConsoleMode succeeds only on a console handle, so this also catches a handle that opened
    // but is no console.
    if (input_ == INVALID_HANDLE_VALUE || !GetConsoleMode(input_, &mode)) {
      GTEST_SKIP() << "needs a console: run it on a terminal (ctest starts it through script)";
    }
    output_ =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(output_, INVALID_HANDLE_VALUE);
    // Saved only after both handles are open: TearDown takes a non-null savedOutput_ as the sign
    // that the standard handles were replaced.
    savedOutput_ = GetStdHandle(STD_OUTPUT_HANDLE);
    savedInput_ = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, output_);
    SetStdHandle(STD_INPUT_HANDLE, input_);
    // Comes after both SetStdHandle calls, so that the console functions under test work on the
    // handles just set.
    UseGivenConsole();
    // Drops whatever was typed or reported before the test, which ReadKey and PendingEvents would
    // otherwise count in.
    FlushConsoleInputBuffer(input_);
  }
  void TearDown() override {
    // Null after a skipped or failed set-up, when there is nothing to put back. The old handles
    // return before the test's own are closed, so the standard handles do not point at closed
    // ones.
    if (savedOutput_ != nullptr) {
      SetStdHandle(STD_OUTPUT_HANDLE, savedOutput_);
      SetStdHandle(STD_INPUT_HANDLE, savedInput_);
      UseGivenConsole();
    }
    if (input_ != INVALID_HANDLE_VALUE) CloseHandle(input_);
    if (output_ != INVALID_HANDLE_VALUE) CloseHandle(output_);
  }

  // The attribute that the next text written will get; CellAttribute tells what a cell already on
  // the screen has.
  WORD Attribute() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(output_, &info);
    return info.wAttributes;
  }

  COORD Cursor() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(output_, &info);
    return info.dwCursorPosition;
  }

  // The first `length` characters of a row of the screen buffer.
  std::string Row(SHORT row, DWORD length) {
    std::string text(length, '\0');
    DWORD got = 0;
    ReadConsoleOutputCharacterA(output_, text.data(), length, COORD{0, row}, &got);
    // Cut to what was really read, so a failed read gives an empty text and the comparison fails.
    text.resize(got);
    return text;
  }

  WORD CellAttribute(SHORT column, SHORT row) {
    WORD attribute = 0;
    DWORD got = 0;
    ReadConsoleOutputAttribute(output_, &attribute, 1, COORD{column, row}, &got);
    return attribute;
  }

  void Queue(const std::vector<INPUT_RECORD>& records) {
    DWORD written = 0;
    ASSERT_TRUE(
        WriteConsoleInputA(input_, records.data(), static_cast<DWORD>(records.size()), &written));
    ASSERT_EQ(written, records.size());
  }

  // Counts events of every kind, key releases, focus and mouse included, not just key presses.
  DWORD PendingEvents() {
    DWORD count = 0;
    GetNumberOfConsoleInputEvents(input_, &count);
    return count;
  }

  // CreateFileA and CreateConsoleScreenBuffer report failure as INVALID_HANDLE_VALUE, not null, so
  // that value also stands for "not open" here.
  HANDLE input_ = INVALID_HANDLE_VALUE;
  HANDLE output_ = INVALID_HANDLE_VALUE;
  HANDLE savedInput_ = nullptr, savedOutput_ = nullptr;
};

// Builds a key event with the fields a keyboard would fill in. For a letter the virtual key is the
// capital's code in either case, so 'Y' with 'y' is the plain key and 'Y' with 'Y' the shifted
// one.
INPUT_RECORD Key(bool down, WORD virtualKey, char character) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
  record.Event.KeyEvent.wVirtualScanCode =
      static_cast<WORD>(MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC));
  record.Event.KeyEvent.uChar.AsciiChar = character;
  // A capital carries the Shift state as it does when typed, and so does the Shift key's own
  // event.
  if (virtualKey == VK_SHIFT || (character >= 'A' && character <= 'Z')) {
    record.Event.KeyEvent.dwControlKeyState = SHIFT_PRESSED;
  }
  return record;
}

INPUT_RECORD Focus() {
  INPUT_RECORD record{};
  record.EventType = FOCUS_EVENT;
  record.Event.FocusEvent.bSetFocus = TRUE;
  return record;
}

INPUT_RECORD Mouse() {
  INPUT_RECORD record{};
  record.EventType = MOUSE_EVENT;
  record.Event.MouseEvent.dwMousePosition = COORD{3, 3};
  record.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
  return record;
}

// The expected attribute is background * 16 + foreground: 14 on 1 gives 30 and 15 on 15 gives 255.
// A part of 16 or below 0 must change nothing, not even the other part.
TEST_F(ConsoleWindowTest, ColourIsTheAttributeWhenBothPartsAreBelow16) {
  struct Case {
    int32_t foreground, background;
    WORD expected;  // 0: the attribute stays as it was
  } cases[] = {
      {14, 0, 14},   {7, 0, 7},  {12, 0, 12}, {10, 0, 10}, {14, 1, 30},
      {15, 15, 255}, {16, 0, 0}, {0, 16, 0},  {-1, 0, 0},  {7, -1, 0},
  };
  for (const Case& c : cases) {
    // 9 is no case's expected result, so an attribute left alone can be told from one that was
    // set.
    SetConsoleTextAttribute(output_, 9);
    SetColour(c.foreground, c.background);
    // 0 can serve as the mark for "unchanged" because the table has no case of black on black,
    // whose attribute would be 0.
    WORD expected = c.expected ? c.expected : 9;
    EXPECT_EQ(Attribute() & 0xff, expected) << c.foreground << " on " << c.background;
  }
  SetColour(ColourLightGrey, 0);
}

// SetUp makes a new screen buffer for each test, so the text starts at row 0, column 0 and the
// rows can be given as fixed numbers.
TEST_F(ConsoleWindowTest, PrintLineEndsTheLineAndPrintDoesNot) {
  SetColour(ColourLightRed, 0);
  PrintLine("abc");
  EXPECT_EQ(Cursor().X, 0);
  EXPECT_EQ(Cursor().Y, 1);
  // The fourth cell must still be blank: the line end moves the cursor and leaves no character
  // behind.
  EXPECT_EQ(Row(0, 4), "abc ");
  EXPECT_EQ(CellAttribute(0, 0) & 0xff, ColourLightRed) << "the colour applies to what follows";

  SetColour(ColourYellow, 0);
  Print("xyz");
  EXPECT_EQ(Cursor().X, 3);
  EXPECT_EQ(Cursor().Y, 1);
  EXPECT_EQ(Row(1, 3), "xyz");
  EXPECT_EQ(CellAttribute(2, 1) & 0xff, ColourYellow);

  // This first empty text only ends the row of "xyz", taking the cursor from row 1 to row 2; the
  // next one leaves row 2 empty and moves on to row 3.
  PrintLine("");
  EXPECT_EQ(Cursor().X, 0);
  EXPECT_EQ(Cursor().Y, 2);
  PrintLine("");
  EXPECT_EQ(Cursor().Y, 3) << "an empty text gives an empty line";
  SetColour(ColourLightGrey, 0);
}

TEST_F(ConsoleWindowTest, TitleIsReplaced) {
  SetConsoleTitleText("Ostra Revod Over Ovev 1.0 Test time 61x seconds");
  char title[256] = {};
  GetConsoleTitleA(title, sizeof title);
  EXPECT_STREQ(title, "Ostra Revod Over Ovev 1.0 Test time 61x seconds");
}

TEST_F(ConsoleWindowTest, OpenConsoleTakesTheConsoleAndSetsTheTitle) {
  // The process has its console already; it takes the active screen buffer.
  OpenConsole("Ostra Revod Over Ovev 1.0 Test time 60 seconds");
  char title[256] = {};
  GetConsoleTitleA(title, sizeof title);
  EXPECT_STREQ(title, "Ostra Revod Over Ovev 1.0 Test time 60 seconds");
  // CONOUT$ opens the active screen buffer. The fixture's own buffer was never made the active
  // one, so the colour shows up here only if OpenConsole switched the output away from it.
  HANDLE active =
      CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  SetColour(ColourLightGreen, 0);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(active, &info);
  EXPECT_EQ(info.wAttributes & 0xff, ColourLightGreen);
  SetColour(ColourLightGrey, 0);
  CloseHandle(active);
  // Queued through the fixture's handle and read after OpenConsole: both reach the one input
  // buffer of the console.
  Queue({Key(true, 'Q', 'q')});
  EXPECT_EQ(ReadKey(), "q");
}

// Each case queues events, calls ReadKey once per expected result and counts what is left. In the
// second case the release, focus and mouse events are passed over, "Y" is returned and the press
// of "n" stays, so one event is left. A press without a character, such as Shift, uses up a call
// and gives "", so the "Y" behind it comes only with the second call.
TEST_F(ConsoleWindowTest, ReadKeyTakesTheFirstKeyPressOnly) {
  struct Case {
    const char* name;
    std::vector<INPUT_RECORD> queued;
    std::vector<std::string> reads;  // results of consecutive calls
    DWORD left;                      // events still pending afterwards
  } cases[] = {
      {"nothing pending", {}, {""}, 0},
      {"releases, focus and mouse before a press are consumed",
       {Key(false, 'A', 'a'), Focus(), Mouse(), Key(true, 'Y', 'Y'), Key(true, 'N', 'n')},
       {"Y"},
       1},
      {"later presses wait for the next call",
       {Key(true, 'Y', 'Y'), Key(false, 'Y', 'Y'), Key(true, 'N', 'n')},
       {"Y", "n", ""},
       0},
      {"upper and lower case differ", {Key(true, 'Y', 'y')}, {"y"}, 0},
      {"a held Shift alone gives nothing",
       {Key(true, VK_SHIFT, 0), Key(true, 'Y', 'Y')},
       {"", "Y"},
       0},
      {"a cursor key gives nothing", {Key(true, VK_LEFT, 0)}, {""}, 0},
      {"Escape is code 27", {Key(true, VK_ESCAPE, 27)}, {"\x1b"}, 0},
      {"only releases", {Key(false, 'Y', 'Y'), Key(false, 'N', 'n')}, {""}, 0},
  };
  for (const Case& c : cases) {
    // Events left by the case before, such as the unread "n", would otherwise be read as this
    // case's first key.
    FlushConsoleInputBuffer(input_);
    // With no records there is nothing to write, and data() of an empty vector may be null.
    if (!c.queued.empty()) Queue(c.queued);
    std::vector<std::string> reads;
    for (size_t i = 0; i < c.reads.size(); ++i) reads.push_back(ReadKey());
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(PendingEvents(), c.left) << c.name;
  }
  FlushConsoleInputBuffer(input_);
}

TEST_F(ConsoleWindowTest, ReadLineWaitsForEnterAndDropsTheLineEnd) {
  FlushConsoleInputBuffer(input_);
  std::vector<INPUT_RECORD> typed;
  for (char c : std::string("61x ok")) {
    // VkKeyScanA returns the virtual key in the low byte and the Shift state in the high byte;
    // only the key is wanted.
    WORD key = static_cast<WORD>(VkKeyScanA(c) & 0xff);
    typed.push_back(Key(true, key, c));
    typed.push_back(Key(false, key, c));
  }
  // Enter has to be in the queue before ReadLine is called, as nobody types during the test and
  // the call would wait for ever.
  typed.push_back(Key(true, VK_RETURN, '\r'));
  typed.push_back(Key(false, VK_RETURN, '\r'));
  Queue(typed);
  EXPECT_EQ(ReadLine(), "61x ok");
  // The mode belongs to the console's input buffer, not to one handle, so input_ shows the state
  // ReadLine left: line input, echo and Ctrl+C handling must be on.
  DWORD mode = 0;
  GetConsoleMode(input_, &mode);
  EXPECT_TRUE(mode & ENABLE_LINE_INPUT);
  EXPECT_TRUE(mode & ENABLE_ECHO_INPUT);
  EXPECT_TRUE(mode & ENABLE_PROCESSED_INPUT);
  // Removes what the line read may have left behind, such as the release of Enter.
  FlushConsoleInputBuffer(input_);
}

// ---------------------------------------------------------------------------
// Standard handles redirected to pipes

class Pipe {
 public:
  Pipe() { CreatePipe(&read_, &write_, nullptr, 0); }
  ~Pipe() {
    CloseReadEnd();
    CloseWriteEnd();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  HANDLE read() const { return read_; }
  HANDLE write() const { return write_; }
  // The write blocks when the pipe's buffer is full, and the same thread does the reading later,
  // so the texts have to stay short.
  void Write(const std::string& bytes) {
    DWORD written = 0;
    WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  // Everything there now, without waiting.
  std::string Drain() {
    std::string bytes;
    DWORD available = 0;
    // ReadFile alone would block on an empty pipe whose write end is open. Peeking first gives the
    // number of bytes to ask for, and the loop ends at 0 or when the peek fails.
    while (PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!ReadFile(read_, chunk.data(), available, &got, nullptr)) break;
      bytes.append(chunk, 0, got);
    }
    return bytes;
  }
  void CloseReadEnd() {
    if (read_) CloseHandle(read_);
    // Set to null so that a test can close an end early and the destructor does not close the same
    // handle a second time.
    read_ = nullptr;
  }
  void CloseWriteEnd() {
    if (write_) CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

class RedirectedConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedInput_ = GetStdHandle(STD_INPUT_HANDLE);
    savedOutput_ = GetStdHandle(STD_OUTPUT_HANDLE);
    savedError_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, input_.read());
    SetStdHandle(STD_OUTPUT_HANDLE, output_.write());
    // As in the window tests, called after the handles are replaced, here and in TearDown.
    UseGivenConsole();
  }
  void TearDown() override {
    // Runs before the fixture's pipes are destroyed, so the standard handles are back before the
    // pipe ends close.
    SetStdHandle(STD_INPUT_HANDLE, savedInput_);
    SetStdHandle(STD_OUTPUT_HANDLE, savedOutput_);
    SetStdHandle(STD_ERROR_HANDLE, savedError_);
    UseGivenConsole();
  }

  Pipe input_, output_;
  HANDLE savedInput_ = nullptr, savedOutput_ = nullptr, savedError_ = nullptr;
};

TEST_F(RedirectedConsoleTest, OutputGoesToTheStandardOutputAsPlainBytes) {
  // The text brings its own line end and PrintLine adds another, which gives the empty line in the
  // expected output.
  PrintLine("Test Stop\r\n");
  SetColour(ColourYellow, 0);
  Print("Checking Iperf port ");
  Print(".");
  SetColour(ColourLightRed, 0);
  // Ends the line that the two Print calls left open; the result is one CR LF after the dot, not
  // an empty line.
  PrintLine("");
  EXPECT_EQ(output_.Drain(), "Test Stop\r\n\r\nChecking Iperf port .\r\n")
      << "colours write nothing into a pipe";
}

TEST_F(RedirectedConsoleTest, ReadLineEndsAtCarriageReturnOrLineFeed) {
  input_.Write("one\r\ntwo\nthree\rfour\r\n\r\nlast");
  // Marks the end of input. With the write end open, the read of "last", which has no line end,
  // would wait for more.
  input_.CloseWriteEnd();
  std::vector<std::string> lines;
  // Six lines are there to read; the seventh call shows that reading past the end gives an empty
  // text. The fifth result is empty too, but comes from the empty line after "four".
  for (int i = 0; i < 7; ++i) lines.push_back(ReadLine());
  std::vector<std::string> expected = {"one", "two", "three", "four", "", "last", ""};
  EXPECT_EQ(lines, expected) << "CR LF is one line end; the end of input ends the wait";
}

TEST_F(RedirectedConsoleTest, ReadKeyTakesOneByteWithoutWaiting) {
  // The write end is still open here, so an ordinary read would block; the last check repeats the
  // call with it closed.
  EXPECT_EQ(ReadKey(), "") << "nothing there: no wait";
  input_.Write("Yn");
  EXPECT_EQ(ReadKey(), "Y");
  EXPECT_EQ(ReadKey(), "n");
  EXPECT_EQ(ReadKey(), "");
  input_.CloseWriteEnd();
  EXPECT_EQ(ReadKey(), "") << "the end of input";
}

TEST_F(RedirectedConsoleTest, OpenConsoleKeepsRedirectedStandardHandles) {
  OpenConsole("Ostra Revod Over Ovev 1.0 Test time 60 seconds");
  PrintLine("Checking network connection");
  // The exact comparison also shows that the title is not written into the pipe.
  EXPECT_EQ(output_.Drain(), "Checking network connection\r\n");
  input_.Write("\r\n");
  EXPECT_EQ(ReadLine(), "");
  // On a real console OpenConsole moves to the active screen buffer; with pipes in place both
  // handles must be the very ones SetUp gave.
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), output_.write());
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), input_.read());
}

}  // namespace
