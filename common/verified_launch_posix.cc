// The file is copied into a sealed memory file, the digest is taken from
// that copy and the copy itself is executed (fexecve): its bytes can no
// longer change, so what runs is what was checked, even when the file on
// disk is renamed over or written to between the check and the start.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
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

// The largest follow-up program taken: bigger ones are not read at all.
constexpr off_t kFollowUpLimit = off_t{1} << 30;

// Only a regular file of this user's own, of a size a program may have.
bool IsAcceptableFollowUp(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         info.st_size <= kFollowUpLimit;
}

// Older C libraries lack the name; kernels before 6.3 refuse the flag.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// An executable memory file: asks for the run bit explicitly where the
// kernel knows the flag, as it may otherwise make memory files unrunnable.
int CreateMemoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

enum class CopyResult { Copied, Unreadable, NoCopy };

// Copies the whole file into `copy` and seals it against every change; a
// file that grows past the limit while it is read is not taken.
CopyResult CopySealed(int source, int copy) {
  char buffer[65536];
  off_t total = 0;
  while (true) {
    ssize_t got = read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return CopyResult::Unreadable;
    if (got == 0) break;
    total += got;
    if (total > kFollowUpLimit) return CopyResult::Unreadable;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(copy, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return CopyResult::NoCopy;
      done += put;
    }
  }
  const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (fcntl(copy, F_ADD_SEALS, seals) != 0 || lseek(copy, 0, SEEK_SET) != 0) {
    return CopyResult::NoCopy;
  }
  return CopyResult::Copied;
}

// Whether the file begins with "#!" (read without moving its offset).
bool StartsWithInterpreterLine(int fd) {
  char start[2] = {};
  return pread(fd, start, sizeof start, 0) == 2 && start[0] == '#' && start[1] == '!';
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
  // Not through a link, and without waiting on a FIFO; a file that another
  // user planted, or a huge one, is refused before a byte is read.
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0 || !IsAcceptableFollowUp(file.get())) {
    return VerifiedLaunchResult::CheckFailed;
  }
  const size_t slash = path.rfind('/');
  Descriptor copy(CreateMemoryFile(path.c_str() + (slash == std::string::npos ? 0 : slash + 1)));
  if (copy.get() < 0) return VerifiedLaunchResult::LaunchFailed;
  switch (CopySealed(file.get(), copy.get())) {
    case CopyResult::Copied:
      break;
    case CopyResult::Unreadable:
      return VerifiedLaunchResult::CheckFailed;
    case CopyResult::NoCopy:
      return VerifiedLaunchResult::LaunchFailed;
  }
  std::string actual = Sha256OfDescriptor(copy.get());
  if (actual.empty() || !EqualsIgnoreCase(actual, expectedSha256)) {
    return VerifiedLaunchResult::CheckFailed;
  }
  // The run bit is set only now, on the file the copy was made from.
  struct stat info;
  if (fstat(file.get(), &info) == 0 && (info.st_mode & 0111) != 0111) {
    fchmod(file.get(), info.st_mode | 0111);
  }
  RunAfterCheckHook(path);

  SpawnRequest request;
  request.executableFd = copy.get();
  // A native program is held by the kernel once the exec is done, so its
  // descriptor may close. A "#!" script is opened again by its interpreter
  // through /dev/fd/N after the exec: that descriptor must stay open, so
  // the interpreter reads the sealed copy, exactly the checked bytes.
  request.executableFdStaysOpen = StartsWithInterpreterLine(copy.get());
  request.arguments = {path};
  request.workingDirectory = workingDirectory;
  request.detach = true;
  return SpawnProgram(request) < 0 ? VerifiedLaunchResult::LaunchFailed
                                   : VerifiedLaunchResult::Started;
}
