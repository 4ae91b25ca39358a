// The digest is taken from an open descriptor and that same descriptor is
// executed (fexecve), so the bytes that run are the bytes that were checked.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/spawn_posix.h"
#include "common/text_rules.h"
#include "common/verified_launch.h"

namespace {

std::string Sha256OfDescriptor(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) return {};
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsRegularFile(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string Sha256OfFile(const std::string& path) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 || !IsRegularFile(file.get())) return {};
  return Sha256OfDescriptor(file.get());
}

VerifiedLaunchResult LaunchIfDigestMatches(const std::string& path, std::string_view expectedSha256,
                                           const std::string& workingDirectory) {
  if (expectedSha256.empty()) return VerifiedLaunchResult::CheckFailed;
  // Close-on-exec suits a native program: the kernel holds the file by the
  // time the descriptor closes (a "#!" script could not run this way).
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 || !IsRegularFile(file.get())) return VerifiedLaunchResult::CheckFailed;
  std::string actual = Sha256OfDescriptor(file.get());
  if (actual.empty() || !EqualsIgnoreCase(actual, expectedSha256)) {
    return VerifiedLaunchResult::CheckFailed;
  }
  // The run bit is set only now, on the checked file itself.
  struct stat info;
  if (fstat(file.get(), &info) == 0 && (info.st_mode & 0111) != 0111) {
    fchmod(file.get(), info.st_mode | 0111);
  }

  SpawnRequest request;
  request.executableFd = file.get();
  request.arguments = {path};
  request.workingDirectory = workingDirectory;
  request.detach = true;
  return SpawnProgram(request) < 0 ? VerifiedLaunchResult::LaunchFailed
                                   : VerifiedLaunchResult::Started;
}
