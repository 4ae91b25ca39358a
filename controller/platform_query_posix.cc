#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "controller/platform_query.h"

const char kDurationPrompt[] = "請輸入測試秒數(最短測試時間60秒)";

OsVersionInfo QueryOsVersion() { return {}; }

bool HasNetshFirewall() { return false; }

LocalTime QueryLocalTime() {
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

// The dialog becomes a prompt on the terminal: an empty line takes the
// default, the end of input gives empty text (as a cancelled dialog does).
std::string AskDuration(std::string_view title, std::string_view prompt,
                        std::string_view defaultText) {
  std::string question(title);
  question += "\r\n";
  question += prompt;
  question += " [";
  question += defaultText;
  question += "] ";
  (void)!write(STDOUT_FILENO, question.data(), question.size());

  std::string answer;
  char byte;
  while (true) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    // The end of input: a last answer without a line end still counts.
    if (got <= 0) return answer;
    if (byte == '\n') break;
    if (byte != '\r') answer += byte;
  }
  return answer.empty() ? std::string(defaultText) : answer;
}
