// The console on Linux: the terminal on standard input and output. Colours
// and the title become ANSI sequences when standard output is a terminal;
// otherwise the bytes go out plain.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/console.h"
#include "common/console_colour.h"

namespace {

std::mutex terminalMutex;
bool savedModeValid = false;
struct termios savedMode;
bool keyModeActive = false;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

bool OutputIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO);
  return terminal;
}

void RestoreTerminal() {
  std::lock_guard<std::mutex> lock(terminalMutex);
  if (savedModeValid && keyModeActive) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    keyModeActive = false;
  }
}

// Line mode with echo, as the user left it.
void EnterLineMode() { RestoreTerminal(); }

// Non-canonical, no echo, reads return at once.
void EnterKeyMode() {
  std::lock_guard<std::mutex> lock(terminalMutex);
  if (keyModeActive) return;
  if (!savedModeValid) {
    if (tcgetattr(STDIN_FILENO, &savedMode) != 0) return;
    savedModeValid = true;
    std::atexit([] { RestoreTerminal(); });
  }
  struct termios raw = savedMode;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) keyModeActive = true;
}

// The close event of a console window is a hang-up here. A thread of our
// own takes it, runs the release steps and then lets the default action end
// the process, as the console's close handler does.
void WatchForHangUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t hangUp;
    sigemptyset(&hangUp);
    sigaddset(&hangUp, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
    std::thread([hangUp] {
      int received = 0;
      if (sigwait(&hangUp, &received) != 0) return;
      RestoreTerminal();
      RunReleaseSteps();
      signal(SIGHUP, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr);
      kill(getpid(), SIGHUP);
    }).detach();
  });
}

}  // namespace

void OpenConsole(std::string_view title) {
  WatchForHangUp();
  SetConsoleTitleText(title);
}

void UseGivenConsole() { WatchForHangUp(); }

void SetConsoleTitleText(std::string_view title) {
  if (OutputIsTerminal()) WriteAll(STDOUT_FILENO, AnsiTitleSequence(title));
}

void SetColour(int32_t foreground, int32_t background) {
  if (foreground < 0 || foreground >= 16 || background < 0 || background >= 16) return;
  if (OutputIsTerminal()) WriteAll(STDOUT_FILENO, AnsiColourSequence(foreground, background));
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  WriteAll(STDOUT_FILENO, line);
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

std::string ReadLine() {
  if (isatty(STDIN_FILENO)) EnterLineMode();
  // A line ended by CR LF: the LF still waiting belongs to the last line.
  static bool afterCarriageReturn = false;
  std::string line;
  char byte;
  while (true) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (byte == '\n' && afterCarriageReturn && line.empty()) {
      afterCarriageReturn = false;
      continue;
    }
    afterCarriageReturn = byte == '\r';
    if (byte == '\n' || byte == '\r') break;
    line += byte;
  }
  return line;
}

std::string ReadKey() {
  const bool terminal = isatty(STDIN_FILENO);
  if (terminal) EnterKeyMode();
  struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) return {};
  char byte;
  if (read(STDIN_FILENO, &byte, 1) != 1) return {};
  if (terminal && byte == '\x1b') {
    // A cursor or function key arrives as Escape and more bytes at once;
    // such a key produces no character.
    char rest[16];
    if (read(STDIN_FILENO, rest, sizeof rest) > 0) return {};
  }
  return std::string(1, byte);
}

void CloseConsole() {
  RestoreTerminal();
  if (OutputIsTerminal()) WriteAll(STDOUT_FILENO, "\x1b[0m");
}
