#include "tests/support/program_tree_posix.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "common/system.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/scratch_directory.h"

namespace fs = std::filesystem;

ProgramTree::ProgramTree(const std::string& name)
    : root(MakeScratchDirectory("lc_" + name + "_")),
      bin(root / "bin"),
      work(root / "work"),
      temp(root / "temp"),
      standIns(root / "stand-ins"),
      records(root / "records") {
  for (const fs::path& sub : {bin, work, temp, standIns, records}) fs::create_directories(sub);
}

ProgramTree::~ProgramTree() {
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

std::string ProgramTree::InstallController(const std::string& fileName) {
  fs::copy_file(BuiltProgram("Linecheck"), bin / fileName, fs::copy_options::overwrite_existing);
  fs::copy_file(BuiltProgram("Benchrelay"), bin / "Benchrelay",
                fs::copy_options::overwrite_existing);
  return (bin / fileName).string();
}

std::string ProgramTree::InstallRelay() {
  fs::copy_file(BuiltProgram("Benchrelay"), bin / "Benchrelay",
                fs::copy_options::overwrite_existing);
  return (bin / "Benchrelay").string();
}

void ProgramTree::WriteSettings(const std::string& testServerUrl,
                                const std::string& extraLines) const {
  std::ofstream ini(bin / "linecheck.ini");
  ini << "test_server_url=" << testServerUrl << "\nprobe_text=KELMP\nshort_test_code=q\n"
      << extraLines;
}

void ProgramTree::AddStandIn(const std::string& name, const std::string& script) const {
  fs::path path = standIns / name;
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

RunOptions ProgramTree::Options(const std::string& program,
                                const std::vector<std::string>& parameters,
                                const std::string& timings) const {
  RunOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), parameters.begin(), parameters.end());
  options.workingDirectory = work.string();
  options.environment = {"LINECHECK_TEST_TIMINGS=" + timings, "TEMP=" + temp.string(),
                         "PATH=" + standIns.string() + ":" + EnvironmentValue("PATH")};
  options.timeoutMs = 60000;
  return options;
}

std::string StripEscapes(const std::string& text) {
  // Colours and titles, and the cursor sequences a Windows console under
  // Wine adds on a terminal.
  static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07");
  return std::regex_replace(text, escapes, "");
}

std::vector<std::string> ConsoleLines(const std::string& output) {
  std::vector<std::string> lines;
  std::string text = StripEscapes(output);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.push_back(text.substr(start, length));
    start = end + 1;
  }
  return lines;
}

namespace {

bool IsControlByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::vector<std::string> ForeignEscapes(const std::string& output) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  std::vector<std::string> foreign;
  for (size_t at = output.find('\x1b'); at != std::string::npos; at = output.find('\x1b', at + 1)) {
    std::smatch match;
    std::string rest = output.substr(at, 16);
    if (std::regex_search(rest, match, colour, std::regex_constants::match_continuous)) continue;
    if (output.compare(at, 4, "\x1b]0;") == 0) {
      size_t end = output.find('\x07', at);
      std::string text = output.substr(at + 4, end == std::string::npos ? end : end - at - 4);
      if (end != std::string::npos && std::none_of(text.begin(), text.end(), IsControlByte)) {
        at = end;
        continue;
      }
    }
    foreign.push_back("at byte " + std::to_string(at) + ": " + output.substr(at, 24));
  }
  return foreign;
}

std::vector<std::string> Titles(const std::string& output) {
  std::vector<std::string> titles;
  for (size_t at = output.find("\x1b]0;"); at != std::string::npos;
       at = output.find("\x1b]0;", at + 1)) {
    size_t end = output.find('\x07', at);
    if (end == std::string::npos) break;
    titles.push_back(output.substr(at + 4, end - at - 4));
  }
  return titles;
}
