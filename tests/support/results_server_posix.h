// Test support: the operator's results service (results_server/run.sh:
// nginx and PHP-FPM with SQLite) as a process of the test.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program_runner_posix.h"
#include "tests/support/scratch_directory.h"

namespace testsupport {

/// The results service on `address`:port, its data in `dataDir`, with a
/// login of the test's own. `prefix` runs it and the requests that read back
/// what it stored elsewhere (for instance {"ip", "netns", "exec", ns});
/// `settings` are more lines of its results.ini. Uploads are read through
/// the service itself: its export, "/results/<id>" and "/results/<id>/log".
class ResultsServer {
 public:
  ResultsServer(const std::string& dataDir, int port, const std::vector<std::string>& prefix = {},
                const std::string& address = "127.0.0.1", const std::string& settings = "");
  ~ResultsServer();  // ends the service the way an operator does (TERM)
  ResultsServer(const ResultsServer&) = delete;
  ResultsServer& operator=(const ResultsServer&) = delete;

  bool ready() const { return ready_; }
  std::string Url() const;
  /// Waits until `count` uploads are stored; their ids, oldest first (fewer
  /// at the limit).
  std::vector<std::string> WaitForUploads(size_t count, std::chrono::milliseconds limit);
  /// The log of stored upload `id` as the service hands it out: byte for
  /// byte what the upload carried.
  std::string UploadBytes(const std::string& id) const;
  /// The export's record of upload `id`: one JSON object (compact) with
  /// "file_name", "content_type", "client_address", "summary", "intervals".
  std::string UploadMeta(const std::string& id) const;
  /// The page of stored upload `id`, as the operator sees it.
  std::string UploadPage(const std::string& id) const;
  /// Runs the operator's stream collector (bin/collect-streams.php) where
  /// the service runs, as the timer does.
  RunResult CollectStreams() const;
  /// What the service has printed so far (nginx's and PHP's messages).
  std::string Log() const;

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

}  // namespace testsupport
