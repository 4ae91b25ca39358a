// Test support: a scratch tree to run copies of the programs in.
//   bin/        the program copies and linecheck.ini
//   work/       the current directory (iperf.log lands here)
//   temp/       TEMP
//   stand-ins/  first on PATH: stand-ins for system tools
//   records/    what the stand-ins and helper programs leave
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/terminal_run_posix.h"

class ProgramTree {
 public:
  /// A fresh tree under the system's temporary directory; `name` must not
  /// contain the hand-over word, or every run would hand over.
  explicit ProgramTree(const std::string& name);
  ~ProgramTree();
  ProgramTree(const ProgramTree&) = delete;
  ProgramTree& operator=(const ProgramTree&) = delete;

  /// Copies Linecheck as bin/`fileName` and Benchrelay beside it; the
  /// copy's path.
  std::string InstallController(const std::string& fileName);
  /// Copies Benchrelay alone into bin/; the copy's path.
  std::string InstallRelay();
  void WriteSettings(const std::string& testServerUrl, const std::string& extraLines = "") const;
  /// A shell script named `name` in stand-ins/.
  void AddStandIn(const std::string& name, const std::string& script) const;

  /// Runs `program` in work/ with TEMP=temp/, stand-ins/ first on PATH and
  /// `timings` as LINECHECK_TEST_TIMINGS.
  RunOptions Options(const std::string& program, const std::vector<std::string>& parameters,
                     const std::string& timings) const;

  std::filesystem::path root, bin, work, temp, standIns, records;
};

/// Text without ANSI colour, cursor and OSC title sequences.
std::string StripEscapes(const std::string& text);

/// Lines of console output as a console shows them, escapes removed: cut at
/// every LF, a CR before it dropped. The programs end their lines with CR
/// LF, but iperf's standard error reaches the same console with LF alone.
std::vector<std::string> ConsoleLines(const std::string& output);

/// Every escape sequence of the output that is not one the console layer
/// writes (a colour "ESC [ n;n m", or a title "ESC ] 0 ; text BEL" whose text
/// holds no control byte), as a description; empty when there is none.
std::vector<std::string> ForeignEscapes(const std::string& output);

/// The texts of the title sequences, in order.
std::vector<std::string> Titles(const std::string& output);
