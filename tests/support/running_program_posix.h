// What the relay's process tests on Linux need: scratch directories,
// programs started with an exact environment and working directory, their
// output through a pipe or a pseudo-terminal, and the reference results
// server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_directory.h"

namespace relaytest {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit);

/// Lines of a text cut at LF, CR LF ends removed; no empty last line.
std::vector<std::string> SplitLines(const std::string& text);

enum class OutputTo { Pipe, Terminal };

/// A started program whose standard output (and error) is collected by a
/// thread of the test; standard input is /dev/null.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& workingDirectory,
                 OutputTo output);
  ~RunningProgram();  // kills the program if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// Everything collected so far.
  std::string Output();
  /// Waits until the output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  /// Waits for the end and the last output; the exit status as waitpid
  /// gives it, or -1 when the program was still running at the limit.
  int WaitForExit(std::chrono::milliseconds limit);
  /// Ends the program the way an operator does (TERM) and waits for it up
  /// to `limit`; past that, kills it and what it started.
  void Terminate(std::chrono::milliseconds limit);
  void Kill();

 private:
  void Collect();

  pid_t pid_ = -1;
  int outputFd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::mutex mutex_;
  std::string output_;
  std::atomic<bool> outputEnded_{false};
  std::thread collector_;
};

/// Runs a command to its end; its exit code, or -1 when it could not run
/// or ran past the limit. Output goes to the test's own output.
int RunCommand(const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

/// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();

/// The process id of a child of `parent` whose command name is `name`; 0
/// when there is none.
pid_t FindChildProcess(pid_t parent, const std::string& name);

/// The results service (results_server/run.sh: nginx and PHP-FPM
/// with SQLite) on `address`:port, its data in `dataDir`, with a login of
/// the test's own. `prefix` runs it and the requests that read back what
/// it stored elsewhere (for instance {"ip", "netns", "exec", ns}). Uploads
/// are read through the service itself: its export and "/results/<id>/log".
class ResultsServer {
 public:
  ResultsServer(const std::string& dataDir, int port, const std::vector<std::string>& prefix = {},
                const std::string& address = "127.0.0.1");
  ~ResultsServer();  // ends the service the way an operator does (TERM)
  ResultsServer(const ResultsServer&) = delete;
  ResultsServer& operator=(const ResultsServer&) = delete;

  bool ready() const { return ready_; }
  std::string Url() const;
  /// Waits until `count` uploads are stored; their ids, oldest first.
  std::vector<std::string> WaitForUploads(size_t count, std::chrono::milliseconds limit);
  /// The log of stored upload `id` as the service hands it out: byte for
  /// byte what the upload carried.
  std::string UploadBytes(const std::string& id) const;
  /// The export's record of upload `id`: one JSON object (compact) with
  /// "file_name", "content_type", "client_address", "summary", "intervals".
  std::string UploadMeta(const std::string& id) const;

 private:
  /// GETs `path` with the login; the body, or "" when the request failed.
  std::string Fetch(const std::string& path) const;

  std::string dataDir_;
  std::string address_;
  int port_;
  std::vector<std::string> prefix_;
  ScratchDirectory scratch_{"results_client_"};
  std::map<std::string, std::string> records_;
  std::unique_ptr<RunningProgram> server_;
  bool ready_ = false;
};

/// The environment the relay runs with in the tests: nothing inherited but
/// what is given here (no proxy variables reach wget).
std::map<std::string, std::string> BaseEnvironment(const std::string& path);

/// The test process's own environment.
std::map<std::string, std::string> InheritedEnvironment();

}  // namespace relaytest
