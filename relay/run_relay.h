// Benchrelay's program: runs iperf as a UDP server, shows each report line
// in its loss colour, keeps the current test's lines in the measurement log
// and has the log uploaded at each final summary line.
#pragma once

#include <string>
#include <string_view>

struct RelayPaths {
  std::string logPath;   // "iperf.log" in the current directory
  std::string bodyPath;  // the temporary directory + separator + "duvorada.log"
  std::string tempDir;   // wget's working directory; empty: the current one
};

/// The relay's paths for a temporary directory, joined with `separator`
/// and nothing else (an empty directory gives the root's "\duvorada.log").
RelayPaths RelayPathsFor(const std::string& tempDir, char separator);

/// One non-empty line of iperf's output: shown in colour, then appended to
/// the log (which a new-test line restarts); a final summary line, once it
/// is on disk, is uploaded.
void RelayLine(std::string_view line, const RelayPaths& paths);

/// The whole program; its exit code, always 0.
int RunRelay();
