// Test support: a scratch directory of the test's own.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace testsupport {

/// A new, empty directory under the temporary directory whose name starts
/// with `prefix` and ends in random digits: never one that existed before
/// (creating a directory fails when the name is taken, as mkdtemp's does),
/// so two runs on one machine never share or wipe each other's. Empty on
/// failure.
inline std::filesystem::path MakeScratchDirectory(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = base / (prefix + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(path, error)) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      return path;
    }
  }
  return {};
}

/// A scratch directory removed with everything in it when the object goes.
struct ScratchDirectory {
  explicit ScratchDirectory(const std::string& prefix) : path(MakeScratchDirectory(prefix)) {}
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  /// Creates (if needed) and returns a subdirectory.
  std::string Sub(const std::string& name) const {
    std::filesystem::create_directories(path / name);
    return (path / name).string();
  }
  const std::filesystem::path path;
};

}  // namespace testsupport
