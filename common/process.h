// Starting and ending other programs, one declaration for both platforms
// (process_posix.cc, process_win32.cc). Nothing here prints; failures show
// only in the results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum LaunchFlags : uint32_t {
  LaunchWait = 1,        // block until the program has ended, without limit
  LaunchHidden = 2,      // hidden window; without an output pipe also no console
  LaunchKeep = 4,        // keep the process in a ChildProcess record
  LaunchReadOutput = 8,  // with LaunchKeep: standard output into a pipe
};

/// A started program kept with LaunchKeep; owned by the caller until
/// ReleaseChild, exactly once.
struct ChildProcess;

struct LaunchResult {
  bool started = false;
  ChildProcess* child = nullptr;  // set only with LaunchKeep
  explicit operator bool() const { return started; }
};

/// Starts `program` (searched like a command line: ".exe" added to a bare
/// name on Windows) with `arguments` in `workingDirectory` (empty: the
/// caller's own current directory).
LaunchResult LaunchProgram(std::string_view program, std::string_view arguments,
                           std::string_view workingDirectory, uint32_t flags);

/// True while the program runs, and afterwards while unread output remains.
bool ChildIsActive(ChildProcess* child);

/// Bytes readable from the output pipe without waiting; 0 when none or broken.
uint32_t PendingOutputBytes(ChildProcess* child);

/// Next line of output without its LF; every CR is dropped. Blocks until a
/// line is complete or the output has ended (then the rest, possibly empty).
std::string ReadChildLine(ChildProcess* child);

/// Process id of a kept child; -1 when started through the shell fallback.
int64_t ChildProcessId(ChildProcess* child);

/// Closes the record's handles; the program itself keeps running.
void ReleaseChild(ChildProcess* child);

/// Runs a command hidden and returns all it printed, each line followed by
/// one CR; OEM text turned into ANSI on Windows. Empty when it cannot start.
std::string CaptureOutput(std::string_view program, std::string_view arguments);

/// Process id of the first process whose image name matches (letter case
/// ignored; a name with a folder never matches; on Linux only this user's
/// processes); 0 when none does.
uint32_t FindProcessByImageName(std::string_view imageName);

/// Ends a process; true when the system accepted the termination.
bool EndProcessById(uint32_t processId);

/// Ends the first process with that image name, if any. On Linux only this
/// user's processes are looked at, one that cannot be ended is passed over
/// for the next, and the signal goes through a process descriptor taken
/// before the name was read, so a reused id never ends a stranger.
void EndProcessByImageName(std::string_view imageName);

/// Test seam: while set, LaunchProgram acts as if the output pipe could not
/// be created (the program then starts without one).
void SetOutputPipeFailureForTests(bool fail);
