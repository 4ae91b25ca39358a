// tests/support/windows_bundle_posix.h.
#include "tests/support/windows_bundle_posix.h"

#include <utility>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Copies each (source, name) pair into `folder`; the names whose source is
// not a regular file.
std::vector<std::string> CopyPrograms(const std::vector<std::pair<fs::path, std::string>>& programs,
                                      const fs::path& folder) {
  std::vector<std::string> missing;
  for (const auto& [source, name] : programs) {
    // All sources are checked before the first copy, so an incomplete set leaves `folder`
    // untouched, not even created, and the caller gets every missing name at once.
    if (!fs::is_regular_file(source)) missing.push_back(name);
  }
  if (!missing.empty()) return missing;
  fs::create_directories(folder);
  for (const auto& [source, name] : programs) {
    // Without overwrite_existing the copy would throw when the folder already holds a program of
    // that name.
    fs::copy_file(source, folder / name, fs::copy_options::overwrite_existing);
  }
  return {};
}

}  // namespace

std::vector<std::string> LayOutBundleFolder(const fs::path& programs, const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> sources;
  // A program has the same name in both folders, so the names handed back on failure are those of
  // kBundlePrograms.
  for (const std::string& name : kBundlePrograms) sources.emplace_back(programs / name, name);
  return CopyPrograms(sources, folder);
}

}  // namespace testsupport
