// The digest is taken through one handle that lets others read the file but
// neither write nor delete it, and that handle stays open until the process
// has started: the bytes that run are the bytes that were checked.
#include <windows.h>
#include <bcrypt.h>

#include "common/command_line.h"
#include "common/text_rules.h"
#include "common/verified_launch.h"

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class Sha256 {
 public:
  Sha256() {
    if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
      algorithm_ = nullptr;
      return;
    }
    if (BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) hash_ = nullptr;
  }
  ~Sha256() {
    if (hash_) BCryptDestroyHash(hash_);
    if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return hash_ != nullptr; }
  bool Add(const char* data, DWORD length) {
    return BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), length, 0) == 0;
  }
  // 64 lower-case hex digits; empty on failure.
  std::string Finish() {
    unsigned char digest[32];
    if (BCryptFinishHash(hash_, digest, sizeof digest, 0) != 0) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
    return text;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// Others may read the file (the loader must), not change or delete it.
HANDLE OpenForCheck(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

std::string Sha256OfHandle(HANDLE file) {
  Sha256 hash;
  if (!hash.ok()) return {};
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return {};
    if (got == 0) break;
    if (!hash.Add(buffer.data(), got)) return {};
  }
  return hash.Finish();
}

}  // namespace

std::string Sha256OfFile(const std::string& path) {
  Handle file(OpenForCheck(path));
  if (file.get() == INVALID_HANDLE_VALUE) return {};
  return Sha256OfHandle(file.get());
}

VerifiedLaunchResult LaunchIfDigestMatches(const std::string& path, std::string_view expectedSha256,
                                           const std::string& workingDirectory) {
  if (expectedSha256.empty()) return VerifiedLaunchResult::CheckFailed;
  Handle file(OpenForCheck(path));
  if (file.get() == INVALID_HANDLE_VALUE) return VerifiedLaunchResult::CheckFailed;
  std::string actual = Sha256OfHandle(file.get());
  if (actual.empty() || !EqualsIgnoreCase(actual, expectedSha256)) {
    return VerifiedLaunchResult::CheckFailed;
  }
  RunAfterCheckHook(path);

  // As an ordinary launch with no flags: visible, no console option, not
  // waited for. The file is also named as the program to run, so no search
  // can find a different file of that name.
  std::string commandLine = BuildCommandLine(path, "");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(
          path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
          workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &started)) {
    return VerifiedLaunchResult::LaunchFailed;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return VerifiedLaunchResult::Started;
}
