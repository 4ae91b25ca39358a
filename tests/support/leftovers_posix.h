// Test support: what a run may have left behind (open descriptors of the
// test process, processes in a test's directory tree or under a parent, a
// bound UDP port), free ports, and a directory that nobody, root
// included, may write to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

/// The test process's open descriptors with what each refers to (the
/// listing's own descriptor left out). Equal before and after an operation
/// when it released everything it opened.
std::map<int, std::string> OpenDescriptors();

/// Processes other than this one whose program file or current directory
/// lies under `root`, as "pid exe (cwd)" texts.
std::vector<std::string> ProcessesUnder(const std::string& root);

/// Ends every process of ProcessesUnder(root), and waits until they are gone:
/// what a test started in its own tree, and nothing else on the machine.
void EndProcessesUnder(const std::string& root);
/// Waits until ProcessesUnder(root) is empty; what is still there at the limit.
std::vector<std::string> ProcessesStillUnder(const std::string& root, int limitMs = 5000);

/// True when a UDP socket can be bound to 0.0.0.0:port right now (the
/// handshake binds without address reuse).
bool UdpPortIsFree(uint16_t port);

/// Waits until some socket is bound to UDP `port` (IPv4, /proc/net/udp).
bool WaitForUdpPortBound(uint16_t port, int limitMs);

/// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();

/// The process id of a child of `parent` whose command name is `name`; 0
/// when there is none.
pid_t FindChildProcess(pid_t parent, const std::string& name);

/// Makes an existing directory unwritable for the test's lifetime: the
/// immutable flag when running as root (root ignores permission bits),
/// mode 0555 otherwise. ok() is false when neither took effect.
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(const std::string& path);
  ~UnwritableDirectory();
  UnwritableDirectory(const UnwritableDirectory&) = delete;
  UnwritableDirectory& operator=(const UnwritableDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  void SetImmutable(bool on);
  std::string path_;
  bool immutable_ = false;
  bool ok_ = false;
};

}  // namespace testsupport
