// The process's environment and file system, one declaration for both
// platforms (system_posix.cc, system_win32.cc).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

/// ".exe" on Windows, "" on Linux: added to the names of the programs the
/// system starts (iperf, flowgauge, Benchrelay, Quickrate).
extern const char kExeSuffix[];

/// The null device, where trigger answers and wget's output are discarded.
extern const char kNullDevice[];

/// The path separator: '\\' on Windows, '/' on Linux.
extern const char kPathSeparator;

/// Kept at start so the POSIX backend can answer command-line questions.
void RememberCommandLine(int argc, char** argv);

/// The first parameter of the program's command line, by the controller's
/// rule (Windows: split GetCommandLineA; Linux: argv[1] as the shell gave it).
std::string FirstCommandLineParameter();

/// Value of an environment variable, empty when it is not set.
std::string EnvironmentValue(const char* name);

/// The temporary directory: TEMP exactly as stored (Windows, may be empty);
/// on Linux TEMP, else TMPDIR, else "/tmp"; where other users may write
/// there, its subdirectory "linecheck-<uid>" (mode 0700, made when missing,
/// used only when it is a real directory of this user that nobody else may
/// write to; otherwise a new "linecheck-<uid>-XXXXXX" beside it).
std::string TemporaryDirectory();

/// The current directory, empty when the query fails (no separator added).
std::string QueryCurrentDirectory();

/// Full path of the running program file, at most 255 characters on Windows.
std::string OwnProgramPath();

/// Directory of the running program file, ending in the path separator.
std::string OwnProgramDirectory();

/// Size of a file in bytes; -1 when nothing of that name exists; -2 for a
/// directory (a drive root counts as one).
int64_t FileSizeOfPath(const std::string& path);

/// Deletes a file; false when it could not be deleted.
bool RemoveFile(const std::string& path);

/// Blocks the calling thread; the first call raises the timer resolution to
/// 1 ms for the rest of the process (Windows).
void WaitMilliseconds(uint32_t milliseconds);

/// Opens a file for writing, created anew: on Linux an existing file of that
/// name is removed first and the new one made exclusively, without following
/// a link and closed on exec; on Windows an existing file is replaced.
/// nullptr on failure.
std::FILE* CreateFileAnew(const std::string& path);

/// Opens a file for writing from its start, emptied (the null device as it
/// is); on Linux without following a link, without waiting for a reader of
/// a FIFO, and closed on exec. nullptr on failure.
std::FILE* OpenFileForWriting(const std::string& path);

/// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& contents);

/// The first executable file of that name in a directory of PATH; empty
/// when there is none.
std::string FindOnSearchPath(const std::string& name);
