// Drives the console operations from its arguments, for the console tests:
//   open:TITLE  given  title:TEXT  colour:FG,BG  line:TEXT  print:TEXT
//   readline (prints "got[LINE]")  key (prints "key[K]")  keys:N:MS (N looks,
//   MS apart, each found key printed)  fatal:MESSAGE  marker:PATH (a release
//   step writes PATH)  sleep:MS  close  end
// TEXT may use \s for a space.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/console.h"

namespace {

std::string markerPath;

std::string Unescape(std::string text) {
  for (size_t at; (at = text.find("\\s")) != std::string::npos;) text.replace(at, 2, 1, ' ');
  return text;
}

bool Take(const std::string& argument, const char* prefix, std::string& rest) {
  std::string p(prefix);
  if (argument.compare(0, p.size(), p) != 0) return false;
  rest = Unescape(argument.substr(p.size()));
  return true;
}

void WriteMarker() { std::ofstream(markerPath) << "released\n"; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i], rest;
    if (Take(argument, "open:", rest)) {
      OpenConsole(rest);
    } else if (argument == "given") {
      UseGivenConsole();
    } else if (Take(argument, "title:", rest)) {
      SetConsoleTitleText(rest);
    } else if (Take(argument, "colour:", rest)) {
      SetColour(std::atoi(rest.c_str()), std::atoi(rest.substr(rest.find(',') + 1).c_str()));
    } else if (Take(argument, "line:", rest)) {
      PrintLine(rest);
    } else if (Take(argument, "print:", rest)) {
      Print(rest);
    } else if (argument == "readline") {
      PrintLine("got[" + ReadLine() + "]");
    } else if (argument == "key") {
      PrintLine("key[" + ReadKey() + "]");
    } else if (Take(argument, "keys:", rest)) {
      int looks = std::atoi(rest.c_str());
      int pause = std::atoi(rest.substr(rest.find(':') + 1).c_str());
      for (int n = 0; n < looks; ++n) {
        std::string key = ReadKey();
        if (!key.empty()) PrintLine("key[" + key + "]");
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
    } else if (Take(argument, "fatal:", rest)) {
      FatalExit(rest);
    } else if (Take(argument, "marker:", rest)) {
      markerPath = rest;
      AddReleaseStep(WriteMarker);
    } else if (Take(argument, "sleep:", rest)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (argument == "close") {
      CloseConsole();
    } else if (argument == "end") {
      EndProgram();
    }
  }
  return 0;
}
