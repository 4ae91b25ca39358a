// Test support: a folder laid out as a customer's unpacked Windows bundle,
// from any folder that holds the Windows programs under the bundle's names
// (another bundle's "linecheck-<version>/", say).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

/// The programs of the customer's folder, as the bundle names them.
inline const std::vector<std::string> kBundlePrograms = {"Linecheck.exe", "Benchrelay.exe",
                                                         "iperf.exe", "wget.exe"};

/// Copies the bundle's programs from `programs` into `folder` (created when
/// missing); the settings file is the caller's. The names `programs` lacks:
/// empty when the folder is complete.
std::vector<std::string> LayOutBundleFolder(const std::filesystem::path& programs,
                                            const std::filesystem::path& folder);

}  // namespace testsupport
