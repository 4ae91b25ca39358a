// A stand-in program for the process tests. Each argument is one action:
//   lf:TEXT  crlf:TEXT  raw:TEXT   print TEXT with LF, with CR LF, or as is
//   err:TEXT                       print TEXT and LF on standard error
//   sleep:MS  exit:CODE            pause; end with that exit code
//   cwd                            print the current directory and LF
//   args                           print every following argument on a line
//   touch:PATH                     create PATH (shows that the program ran)
//   repeat:N:TEXT                  print TEXT with LF, N times
// TEXT may use \s (space), \r, \n, \t, \0 and \\.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char code = text[++i];
    switch (code) {
      case 's':
        out += ' ';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      default:
        out += code;
        break;
    }
  }
  return out;
}

void Write(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

bool Take(const std::string& argument, const char* prefix, std::string& rest) {
  std::string p(prefix);
  if (argument.compare(0, p.size(), p) != 0) return false;
  rest = argument.substr(p.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i], rest;
    if (Take(argument, "lf:", rest)) {
      Write(stdout, Unescape(rest) + "\n");
    } else if (Take(argument, "crlf:", rest)) {
      Write(stdout, Unescape(rest) + "\r\n");
    } else if (Take(argument, "raw:", rest)) {
      Write(stdout, Unescape(rest));
    } else if (Take(argument, "err:", rest)) {
      Write(stderr, Unescape(rest) + "\n");
    } else if (Take(argument, "sleep:", rest)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (Take(argument, "exit:", rest)) {
      return std::atoi(rest.c_str());
    } else if (argument == "cwd") {
      Write(stdout, std::filesystem::current_path().string() + "\n");
    } else if (argument == "args") {
      for (++i; i < argc; ++i) Write(stdout, std::string(argv[i]) + "\n");
    } else if (Take(argument, "touch:", rest)) {
      std::ofstream(rest) << "ran\n";
    } else if (Take(argument, "repeat:", rest)) {
      size_t colon = rest.find(':');
      long count = std::atol(rest.substr(0, colon).c_str());
      std::string line = Unescape(colon == std::string::npos ? "" : rest.substr(colon + 1)) + "\n";
      std::string block;
      for (long n = 0; n < count; ++n) block += line;
      Write(stdout, block);
    }
  }
  return 0;
}
