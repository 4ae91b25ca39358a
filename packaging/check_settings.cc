// Checks the operator's values for a bundle's linecheck.ini with the
// programs' own settings rules, and prints the file when every value
// passes, so the file shipped is the file checked.
//
//   linecheck_check_settings key=value...
//
// Exit code 0 with the file (CR LF lines) on standard output; 1 with a
// message per refused value on standard error; 2 on a wrong call.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace {

// The field a key sets, to see that the value arrived unchanged.
const std::string* FieldOf(std::string_view key, const Settings& settings) {
  if (key == "test_server_url") return &settings.testServerUrl;
  if (key == "short_test_code") return &settings.shortTestCode;
  if (key == "followup_sha256") return &settings.followUpSha256;
  if (key == "probe_text") return &settings.probeText;
  if (key == "results_url") return &settings.resultsUrl;
  return nullptr;
}

// The form the programs take for a key, for the refusal.
const char* FormOf(std::string_view key) {
  if (key == "test_server_url") {
    return "http://HOST[:PORT][/PATH] with no spaces or quotes and no / at the end";
  }
  if (key == "results_url") return "http://HOST[:PORT]/PATH with no spaces or quotes";
  if (key == "short_test_code") return "one letter, A-Z or a-z";
  if (key == "followup_sha256") return "64 hexadecimal digits, or empty for none";
  if (key == "probe_text") return "five capital letters A-Z";
  return "a known key: test_server_url, results_url, short_test_code, followup_sha256 or "
         "probe_text";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: linecheck_check_settings key=value...\n");
    return 2;
  }
  std::string file;
  bool refused = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    size_t equals = argument.find('=');
    std::string_view key = argument.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : argument.substr(equals + 1);
    // One line each: a line end in a value would set a second key.
    bool oneLine = equals != std::string_view::npos &&
                   argument.find_first_of("\r\n") == std::string_view::npos;
    Settings settings = DefaultSettings();
    std::string line = std::string(argument) + "\n";
    bool passes = oneLine && ApplySettingsText(line, settings).empty();
    const std::string* field = FieldOf(key, settings);
    if (!passes || !field || *field != value) {
      std::fprintf(stderr, "refused: %.*s (the programs take %s, on one line)\n",
                   static_cast<int>(key.size()), key.data(), FormOf(key));
      refused = true;
      continue;
    }
    file += std::string(argument) + "\r\n";
  }
  if (refused) return 1;
  std::fwrite(file.data(), 1, file.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
