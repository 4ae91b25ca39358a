// The console both programs write to, one declaration for both platforms
// (console_posix.cc, console_win32.cc). Colours are Windows console
// attributes: foreground + 16 x background.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum ConsoleColour : int32_t {
  ColourLightGreen = 10,
  ColourLightRed = 12,
  ColourYellow = 14,
  ColourLightGrey = 7,
};

/// The controller: opens a console window of its own with that title.
void OpenConsole(std::string_view title);

/// The relay: takes the console it was started in, creating none.
void UseGivenConsole();

void SetConsoleTitleText(std::string_view title);

/// Text written afterwards gets foreground + 16 x background; nothing
/// changes when either is 16 or more.
void SetColour(int32_t foreground, int32_t background);

/// The text and CR LF in one write, then a flush.
void PrintLine(std::string_view text);

/// The text alone, no flush.
void Print(std::string_view text);

/// Waits for a line ended by Enter and returns it without its end; the end
/// of input ends the wait.
std::string ReadLine();

/// Does not wait: the character of the first pending key press, or empty.
std::string ReadKey();

/// Detaches from the console; the window goes once nobody uses it.
void CloseConsole();

/// A step of the end-of-program release (closing sockets, files). Runs at
/// the end of the program and when the console window is closed.
void AddReleaseStep(void (*step)());

/// Runs the release steps (once) without ending the process. A call made
/// while another thread is releasing returns when that release is done.
void RunReleaseSteps();

/// Empty line, the message in light red, light grey, wait for Enter, end.
[[noreturn]] void FatalExit(std::string_view message);

/// Releases the run-time resources and ends the process with exit code 0.
[[noreturn]] void EndProgram();
