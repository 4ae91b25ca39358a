// Test support: a folder laid out as a customer's unpacked Windows bundle,
// from any folder that holds the Windows programs: the one the packaging
// script's zip unpacks to ("linecheck-<version>/"), or one gathered from
// this build.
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

/// Gathers the Windows programs made here into `into`, named as in the
/// bundle: Linecheck.exe and Benchrelay.exe of the Windows build, the
/// Windows iperf built from Debian's source, and Debian's wget as wget.exe
/// (Wine starts Linux programs too). The names it could not find.
std::vector<std::string> GatherBuiltWindowsPrograms(const std::filesystem::path& into);

}  // namespace testsupport
