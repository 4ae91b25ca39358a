// One iperf sender: started in a process group of its own that dies with
// the server (SIGKILL from the kernel when the server ends, however it
// ends), its end noticed through a process descriptor in the event loop
// and reaped at once.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The file `program` names (looked up in PATH when it has no slash) if it
/// is a regular executable file; empty with `error` set otherwise.
std::string FindProgram(const std::string& program, std::string& error);

class SenderProcess {
 public:
  /// Called once, when the process has ended and been reaped, with its
  /// wait status.
  using EndHandler = std::function<void(int status)>;

  /// Starts `argv` (argv[0] looked up in PATH) with standard input and
  /// error on /dev/null, standard output into a pipe whose last bytes are
  /// kept (output()), and no other descriptor of this process; null with
  /// `error` set when it could not start.
  static std::unique_ptr<SenderProcess> Start(boost::asio::io_context& io,
                                              const std::vector<std::string>& argv,
                                              EndHandler onEnd, std::string& error);
  /// Ends a process that still runs: SIGKILL to its group, then waits for it.
  ~SenderProcess();
  SenderProcess(const SenderProcess&) = delete;
  SenderProcess& operator=(const SenderProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() const { return reaped_; }
  /// The last bytes the process wrote to its standard output (all of it,
  /// once it has ended and the handler runs).
  const std::string& output() const { return output_; }
  /// `signal` to its process group, while it is not reaped.
  void Signal(int signal) { SignalGroup(signal); }

 private:
  SenderProcess(boost::asio::io_context& io, pid_t pid, int pidfd, int output, EndHandler onEnd);
  void WaitForEnd();
  void ReadOutput();
  void Keep(const char* bytes, size_t size);
  void DrainOutput();
  void Reap();
  void SignalGroup(int signal);

  pid_t pid_;
  boost::asio::posix::stream_descriptor pidfd_;
  boost::asio::posix::stream_descriptor outputPipe_;
  std::string output_;
  char chunk_[4096];
  EndHandler onEnd_;
  bool reaped_ = false;
  // Cleared when the object goes, so a handler that runs later does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
