#include "tests/support/program_tree_posix.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "common/system.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/scratch_directory.h"

namespace testsupport {

namespace fs = std::filesystem;

ProgramTree::ProgramTree(const std::string& name)
    : root(MakeScratchDirectory("lc_" + name + "_")),
      bin(root / "bin"),
      work(root / "work"),
      temp(root / "temp"),
      standIns(root / "stand-ins"),
      records(root / "records") {
  // Checked before anything is created: with an empty root, bin would be the relative path "bin"
  // and the directories would land in the test's own current directory.
  if (root.empty()) throw std::runtime_error("no scratch directory for the tree " + name);
  for (const fs::path& sub : {bin, work, temp, standIns, records}) fs::create_directories(sub);
}

ProgramTree::~ProgramTree() {
  // The overload with an error code, because an exception leaving a destructor would end the test
  // program.
  std::error_code ignored;
  if (!keep && !root.empty()) fs::remove_all(root, ignored);
}

std::string ProgramTree::Install(const std::string& source, const std::string& fileName) const {
  fs::copy_file(source, bin / fileName, fs::copy_options::overwrite_existing);
  return (bin / fileName).string();
}

std::string ProgramTree::InstallController(const std::string& fileName) const {
  InstallRelay();
  return Install(BuiltProgram("Linecheck"), fileName);
}

std::string ProgramTree::InstallRelay() const {
  return Install(BuiltProgram("Benchrelay"), "Benchrelay");
}

void ProgramTree::WriteSettings(const std::string& testServerUrl,
                                const std::string& extraLines) const {
  std::ofstream ini(bin / "linecheck.ini");
  ini << "test_server_url=" << testServerUrl << "\nprobe_text=KELMP\nshort_test_code=q\n"
      << extraLines;
}

void ProgramTree::AddStandIn(const std::string& name, const std::string& script) const {
  fs::path path = standIns / name;
  // The unnamed stream closes at the end of this statement, so the script is complete before it
  // becomes executable.
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void ProgramTree::Clear() const {
  // temp and records are left alone, so what earlier cases recorded stays.
  for (const fs::path& sub : {bin, work, standIns}) {
    fs::remove_all(sub);
    fs::create_directories(sub);
  }
}

RunOptions ProgramTree::Options(const std::string& program,
                                const std::vector<std::string>& parameters,
                                const std::string& timings) const {
  RunOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), parameters.begin(), parameters.end());
  options.workingDirectory = work.string();
  options.environment = {{"LINECHECK_TEST_TIMINGS", timings},
                         {"TEMP", temp.string()},
                         {"PATH", standIns.string() + ":" + EnvironmentValue("PATH")}};
  options.timeoutMs = 60000;
  return options;
}

std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "outside_a_test";
  return std::string(info->test_suite_name()) + "_" + info->name();
}

}  // namespace testsupport
