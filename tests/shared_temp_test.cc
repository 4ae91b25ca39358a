// A temporary directory other users can write to: the programs work in a
// private subdirectory of their own, and whatever is planted under the two
// fixed names (duvorada.log, Quickrate) is never followed, blocked on,
// taken as this user's own or read whole.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/system.h"
#include "common/verified_launch.h"
#include "controller/http.h"
#include "relay/upload.h"
#include "tests/support/files.h"
#include "tests/support/build_paths_posix.h"
#include "tests/support/leftovers_posix.h"
#include "tests/support/program_tree_posix.h"
#include "tests/support/reference_server_posix.h"
#include "tests/support/scratch_directory.h"

using namespace testsupport;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Checks what the programs' temporary-file code does when someone else may have prepared the
// directory. One fixture points TEMP at directories of varying mode and content and looks at what
// TemporaryDirectory returns. The other puts links, FIFOs, oversized files and another user's
// files at the fixed names, then calls the upload, launch and download code on them. Both build a
// scratch tree in SetUp and remove it in TearDown, so no case depends on the real temporary
// directory. Steps that must give a file to another owner run only as root.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link fails S_ISDIR even when it leads to a private directory. The 077 mask
// rejects any group or other permission: 0700 passes, 0750 does not.
bool IsPrivateDirectoryOfOurs(const fs::path& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 077) == 0;
}

// TEMP set for the test's own calls, the earlier value back afterwards.
class ScopedTemp {
 public:
  explicit ScopedTemp(const std::string& value) {
    const char* old = getenv("TEMP");
    if (old) {
      // The value is copied because the setenv below may invalidate the pointer getenv returned.
      old_ = old;
      hadOld_ = true;
    }
    setenv("TEMP", value.c_str(), 1);
  }
  ~ScopedTemp() {
    // A TEMP that was unset is unset again rather than left empty, since getenv tells the two
    // apart.
    if (hadOld_) {
      setenv("TEMP", old_.c_str(), 1);
    } else {
      unsetenv("TEMP");
    }
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

class SharedTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchDirectory("lc_shared_");
    ASSERT_FALSE(root_.empty());
    shared_ = root_ / "shared";
    fs::create_directory(shared_);
    // The mode is set separately because create_directory's result is subject to the umask, which
    // usually strips write permission for others.
    chmod(shared_.c_str(), 01777);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The private name ends in the effective user id, so user 1000 gets linecheck-1000.
  fs::path OwnName() const { return shared_ / ("linecheck-" + std::to_string(geteuid())); }

  fs::path root_, shared_;
};

TEST_F(SharedTemp, ADirectoryOthersMayWriteToGetsAPrivateSubdirectory) {
  struct Case {
    const char* name;
    mode_t mode;  // of the chosen directory
    bool privateSub;
  } const kCases[] = {
      {"only ours", 0755, false},
      {"ours, 0700", 0700, false},
      {"sticky, everybody may write", 01777, true},
      {"everybody may write", 0777, true},
      {"the group may write", 0775, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path chosen = root_ / "chosen";
    // Each case starts with an empty directory; a private subdirectory left by an earlier case
    // would spoil the emptiness check below.
    fs::remove_all(chosen);
    fs::create_directory(chosen);
    chmod(chosen.c_str(), c.mode);
    ScopedTemp temp(chosen.string());

    std::string used = TemporaryDirectory();
    fs::path own = chosen / ("linecheck-" + std::to_string(geteuid()));
    if (!c.privateSub) {
      EXPECT_EQ(used, chosen.string());
      EXPECT_TRUE(fs::is_empty(chosen));
      continue;
    }
    EXPECT_EQ(used, own.string());
    EXPECT_TRUE(IsPrivateDirectoryOfOurs(own));
    struct stat info;
    ASSERT_EQ(lstat(own.c_str(), &info), 0);
    // The helper above looks only at type, owner and the group and other bits. This comparison
    // also requires full owner access and no setuid, setgid or sticky bit.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The next run finds it and uses it again.
    WriteFile(own / "kept", "x");
    // The same path alone would not prove reuse: a directory deleted and made again has the same
    // name. The surviving file rules that out.
    EXPECT_EQ(TemporaryDirectory(), own.string());
    EXPECT_TRUE(fs::exists(own / "kept"));
  }
}

// Anything but our own private directory under the private name is left
// alone, and a fresh private directory is used instead.
void ExpectRefused(const fs::path& shared, const fs::path& ownName) {
  ScopedTemp temp(shared.string());
  std::string used = TemporaryDirectory();
  EXPECT_NE(used, ownName.string());
  // The replacement must carry the refused name plus a dash and a suffix, so for user 1000 it
  // begins with linecheck-1000-.
  EXPECT_TRUE(used.starts_with(ownName.string() + "-")) << used;
  EXPECT_TRUE(IsPrivateDirectoryOfOurs(used)) << used;
}

TEST_F(SharedTemp, APrivateNameTakenByAnythingElseIsRefused) {
  fs::path victim = root_ / "victim";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } const kCases[] = {
      {"a link to a directory of ours",
       [&](const fs::path& at) {
         // The link's target is ours and 0700, so it would pass as private if the link were
         // followed; being a link is its only defect.
         fs::create_directory(victim);
         chmod(victim.c_str(), 0700);
         fs::create_directory_symlink(victim, at);
       }},
      {"a file", [](const fs::path& at) { WriteFile(at, "planted"); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
      {"a directory of ours that others may write to",
       [](const fs::path& at) {
         fs::create_directory(at);
         chmod(at.c_str(), 0777);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a planted link without following it, so the victim directory, which lies
    // outside shared_, needs its own removal below.
    fs::remove_all(shared_);
    fs::create_directory(shared_);
    chmod(shared_.c_str(), 01777);
    fs::remove_all(victim);
    c.plant(OwnName());
    ExpectRefused(shared_, OwnName());
    // The victim exists only in the link case, where it must still be empty: nothing may have been
    // created through the link.
    if (fs::exists(victim)) {
      EXPECT_TRUE(fs::is_empty(victim));
    }
  }
}

TEST_F(SharedTemp, AnotherUsersDirectoryUnderThePrivateNameIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directory(OwnName());
  // With mode 0700 the directory differs from an acceptable one only in its owner.
  chmod(OwnName().c_str(), 0700);
  ASSERT_EQ(chown(OwnName().c_str(), kNobody, kNobody), 0);
  ExpectRefused(shared_, OwnName());
}

// ---------------------------------------------------------------------------
// Things planted under the fixed names in the directory the programs use.

enum class Plant { Link, DanglingLink, Fifo, Sparse, Foreign };

// One row of the table both fixed-name tests walk through. needsRoot marks a row whose setup calls
// chown to another user; without root the tests skip it instead of failing.
struct Planted {
  const char* name;
  Plant plant;
  bool needsRoot;
};

const Planted kPlanted[] = {
    {"a link to a file of ours", Plant::Link, false},
    {"a link to nothing yet", Plant::DanglingLink, false},
    {"a FIFO", Plant::Fifo, false},
    {"a sparse file past 1 GiB", Plant::Sparse, false},
    {"a file of another user", Plant::Foreign, true},
};

class PlantedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchDirectory("lc_planted_");
    ASSERT_FALSE(root_.empty());
    temp_ = root_ / "temp";
    records_ = root_ / "records";
    fs::create_directories(temp_);
    fs::create_directories(records_);
    setenv("LC_IDENTITY_DIR", records_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LC_IDENTITY_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Puts the thing at `at`; `content` is what a link points to or what the
  // foreign file holds. False when the case cannot be set up here.
  bool PlantAt(Plant plant, const fs::path& at, const std::string& content) {
    // Clears what the previous case or the tested call left here. A link is removed as such, so
    // the shared target is deleted separately.
    fs::remove_all(at);
    fs::path target = root_ / "target";
    fs::remove(target);
    switch (plant) {
      case Plant::Link:
        WriteFile(target, content);
        // Execute permission is included so that a refused launch cannot be put down to the
        // target's mode.
        fs::permissions(target, fs::perms::owner_all);
        fs::create_symlink(target, at);
        return true;
      case Plant::DanglingLink:
        // The target was deleted above, so a write that follows this link would create it, which
        // the tests can see.
        fs::create_symlink(target, at);
        return true;
      case Plant::Fifo:
        // Opening a FIFO normally blocks until its other end is opened, and nothing here opens it.
        return mkfifo(at.c_str(), 0666) == 0;
      case Plant::Sparse: {
        int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
        if (fd < 0) return false;
        // The size is 1073741824 + 1048576 = 1074790400 bytes, 1 MiB past 1 GiB. ftruncate sets
        // the length without writing the data, so the case is quick to set up.
        bool ok = ftruncate(fd, (off_t{1} << 30) + (1 << 20)) == 0;
        close(fd);
        return ok;
      }
      case Plant::Foreign:
        WriteFile(at, content);
        // Everybody may read and run the file, which leaves its owner as the reason to refuse it.
        chmod(at.c_str(), 0755);
        return chown(at.c_str(), kNobody, kNobody) == 0;
    }
    return false;
  }

  fs::path root_, temp_, records_;
};

TEST_F(PlantedNames, TheUploadBodyIsAlwaysANewFileOfOurOwn) {
  const fs::path log = root_ / "iperf.log";
  WriteFile(log, "line one\r\nline two\r\n");
  // The log's bytes stand unchanged between the part header and the closing boundary. Its own last
  // CR LF is followed by the one that belongs to the boundary, hence the two in a row.
  const std::string expected =
      "--FILEUPLOAD\r\nContent-Disposition: form-data; name='userfile'; "
      "filename='duvorada.log'\r\nContent-Type: text/plain\r\n\r\nline one\r\nline "
      "two\r\n\r\n--FILEUPLOAD--\r\n";
  const fs::path body = temp_ / "duvorada.log";
  for (const Planted& c : kPlanted) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    ASSERT_TRUE(PlantAt(c.plant, body, "not the results\r\n"));
    const std::string targetBefore = ReadFile(root_ / "target");

    auto start = Clock::now();
    EXPECT_TRUE(WriteUploadBody(log.string(), body.string()));
    // Bounds the time a call may spend on waiting for a FIFO's other end or on reading the sparse
    // file.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    struct stat info;
    // lstat looks at the name itself, so a link still in place would fail the regular-file check
    // even if its target had the right content.
    ASSERT_EQ(lstat(body.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(ReadFile(body), expected);
    // Nothing was written through a link.
    EXPECT_EQ(ReadFile(root_ / "target"), targetBefore);
  }
}

TEST_F(PlantedNames, TheFollowUpCheckTakesOnlyARegularFileOfOurOwn) {
  const std::string program = ReadFile(BuiltProgram("launch_identity_checked"));
  ASSERT_FALSE(program.empty());
  const std::string digest = Sha256OfFile(BuiltProgram("launch_identity_checked"));
  const fs::path cached = temp_ / "Quickrate";
  for (const Planted& c : kPlanted) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    // A link's target and the foreign file hold the very program the
    // digest names: only where it lies makes it wrong.
    ASSERT_TRUE(PlantAt(c.plant, cached, program));
    // Taken after planting, so a difference later can only come from the launch attempt, which
    // must close what it opened on every refusal.
    std::map<int, std::string> before = OpenDescriptors();

    auto start = Clock::now();
    EXPECT_EQ(LaunchIfDigestMatches(cached.string(), digest, temp_.string()),
              VerifiedLaunchResult::CheckFailed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(ProcessesStillUnder(root_.string()).empty());
    // The refusal must come before the program runs, not after: neither a process nor its marker
    // may be found.
    EXPECT_FALSE(fs::exists(records_ / "ran-checked"));
  }
  // The same program as a file of our own passes.
  fs::remove(cached);
  WriteFile(cached, program);
  EXPECT_EQ(LaunchIfDigestMatches(cached.string(), digest, temp_.string()),
            VerifiedLaunchResult::Started);
}

TEST_F(PlantedNames, ADownloadNeverWritesThroughALink) {
  const fs::path served = root_ / "served";
  WriteFile(served, "the follow-up program");
  LoopbackTestServer server({"--follow-up", served.string(), "--fault", "no-probe"});
  ASSERT_TRUE(server.started());
  const fs::path cached = temp_ / "Quickrate";
  for (Plant plant : {Plant::Link, Plant::DanglingLink}) {
    ASSERT_TRUE(PlantAt(plant, cached, "ours"));
    // True for the link to a file and false for the dangling one. The download must leave that as
    // it was: the first target keeps its text, the second is not created.
    const bool targetExisted = fs::exists(root_ / "target");
    EXPECT_EQ(FetchToFile(server.BaseUrl() + "/dl/Quickrate.exe", cached.string()), 0);
    EXPECT_EQ(fs::exists(root_ / "target"), targetExisted);
    if (targetExisted) {
      EXPECT_EQ(ReadFile(root_ / "target"), "ours");
    }
  }
}

}  // namespace
