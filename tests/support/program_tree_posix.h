// Test support: the one scratch tree every test that runs copies of the
// programs lays them out in.
//   bin/        the program copies and linecheck.ini
//   work/       the current directory (iperf.log lands here)
//   temp/       TEMP
//   stand-ins/  first on PATH: stand-ins for system tools
//   records/    what the stand-ins and helper programs leave
// A test adds directories of its own under root (a request log, uploads).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_runner_posix.h"

namespace testsupport {

class ProgramTree {
 public:
  /// A fresh tree under the system's temporary directory; `name` must not
  /// contain the hand-over word, or every run would hand over.
  explicit ProgramTree(const std::string& name);
  /// Removes the tree unless `keep` was set.
  ~ProgramTree();
  ProgramTree(const ProgramTree&) = delete;
  ProgramTree& operator=(const ProgramTree&) = delete;

  /// Copies the file `source` (a program of this or the Windows build, a
  /// stand-in) into bin/ as `fileName`; the copy's path.
  std::string Install(const std::string& source, const std::string& fileName) const;
  /// Copies Linecheck as bin/`fileName` and Benchrelay beside it; the
  /// copy's path.
  std::string InstallController(const std::string& fileName) const;
  /// Copies Benchrelay alone into bin/; the copy's path.
  std::string InstallRelay() const;
  /// Writes bin/linecheck.ini: the test server, the test's probe text and
  /// short-test code, then `extraLines`.
  void WriteSettings(const std::string& testServerUrl, const std::string& extraLines = "") const;
  /// A shell script named `name` in stand-ins/.
  void AddStandIn(const std::string& name, const std::string& script) const;
  /// Empties bin/, work/ and stand-ins/ for the next case of a table.
  void Clear() const;

  /// Runs `program` in work/ with TEMP=temp/, stand-ins/ first on PATH and
  /// `timings` as LINECHECK_TEST_TIMINGS (the programs' own timing settings
  /// for tests), on pipes unless the caller says otherwise.
  RunOptions Options(const std::string& program, const std::vector<std::string>& parameters,
                     const std::string& timings) const;

  std::filesystem::path root, bin, work, temp, standIns, records;
  /// Set to leave the tree behind for a look (after a failure, say).
  bool keep = false;
};

/// The current test's name, for a tree's name: "Suite_Test".
std::string CurrentTestName();

}  // namespace testsupport
