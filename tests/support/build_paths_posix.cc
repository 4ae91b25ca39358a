/*
 * Turns macros that must be defined when this is compiled into strings; a name BuiltProgram does
 * not single out becomes a path under LC_TESTS_DIR, with no check that such a program exists
 * there.
 */
#include "tests/support/build_paths_posix.h"

namespace testsupport {

std::string BuiltProgram(const std::string& name) {
  if (name == "Linecheck") return LC_LINECHECK_PATH;
  if (name == "Benchrelay") return LC_BENCHRELAY_PATH;
  if (name == "linecheck-test-server") return LC_TEST_SERVER_PATH;
  return std::string(LC_TESTS_DIR) + "/" + name;
}

std::string SourceRoot() { return LINECHECK_SOURCE_ROOT; }

std::string PythonProgram() { return LINECHECK_PYTHON; }

std::string WindowsBuildDir() { return LINECHECK_WINDOWS_BUILD_DIR; }

std::string WindowsBundle() { return LINECHECK_WINDOWS_BUNDLE; }

std::string WineTemplatePrefix() { return LINECHECK_WINE_TEMPLATE; }

}  // namespace testsupport
