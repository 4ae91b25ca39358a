// Test support: where the build put what the tests run. Only
// build_paths_posix.cc is compiled with these paths, so every other test
// object is the same in any checkout and a compiler cache shares it.
#pragma once

#include <string>

namespace testsupport {

/// A program of this build: "Linecheck", "Benchrelay",
/// "linecheck-test-server" or a stand-in of tests/ such as
/// "relay_fake_iperf".
std::string BuiltProgram(const std::string& name);

/// The repository's root directory (where tools/ lies).
std::string SourceRoot();

/// Debian's Python 3, which runs the reference servers: a version manager's
/// shim on PATH would cost a second per start.
std::string PythonProgram();

/// The Windows build (its stand-in programs), the Windows bundle whose
/// programs the Wine tests run, and the Wine prefix each Wine test copies.
std::string WindowsBuildDir();
std::string WindowsBundle();
std::string WineTemplatePrefix();

}  // namespace testsupport
