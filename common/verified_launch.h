// Checking a downloaded program against its SHA-256 digest and starting
// exactly the bytes that were checked (verified_launch_posix.cc with
// libcrypto and fexecve, verified_launch_win32.cc with BCrypt and a handle
// that shares neither write nor delete until the process has started).
#pragma once

#include <string>
#include <string_view>

/// SHA-256 of a file as 64 lower-case hex digits; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

enum class VerifiedLaunchResult {
  Started,       // digest matched and the program was started
  CheckFailed,   // unreadable, no digest set, or digest differs: not started
  LaunchFailed,  // digest matched but the program could not be started
};

/// Opens `path`, checks its digest against `expectedSha256` (hex, letter case
/// ignored) and, on a match, starts that same file (visible, not waited
/// for, sharing the caller's console) in `workingDirectory` (empty: the
/// caller's). Nothing is deleted here.
VerifiedLaunchResult LaunchIfDigestMatches(const std::string& path, std::string_view expectedSha256,
                                           const std::string& workingDirectory);

/// Test seam: a function the platform code calls with the path right after
/// the digest matched and before the program is started, so a test can
/// replace the file in that window. nullptr (the default) calls nothing.
void SetAfterCheckHookForTests(void (*hook)(const std::string& path));

/// Calls the hook set above, if any; used by the platform files only.
void RunAfterCheckHook(const std::string& path);
