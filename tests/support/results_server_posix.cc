/*
 * Runs the results service for a test and reads back what it stored through its own web interface.
 * The constructor makes a password, has PHP hash it, writes the hash for the service and the plain
 * login for curl, and starts the server; a failure on the way leaves ready() false. Reads go
 * through Fetch, which runs curl behind the same prefix as the server. WaitForUploads also fills
 * records_, the only source of UploadMeta, so it has to run first.
 */
#include "tests/support/results_server_posix.h"

#include <cstdio>

#include "tests/support/build_paths_posix.h"
#include "tests/support/console_text.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"

namespace testsupport {

namespace {

const char kResultsUser[] = "linecheck-test";

std::vector<std::string> ServerCommand(const std::vector<std::string>& prefix,
                                       const std::string& dataDir, const std::string& address,
                                       int port) {
  std::vector<std::string> command = prefix;
  command.push_back(SourceRoot() + "/results_server/run.sh");
  command.push_back(address + ":" + std::to_string(port));
  command.push_back(dataDir);
  return command;
}

std::string RandomPassword() {
  // The kernel gives a new random UUID at each read; its 36 characters are kept and the newline
  // after them is cut off.
  std::string bytes = ReadFile("/proc/sys/kernel/random/uuid");
  return "pw-" + bytes.substr(0, 36);
}

// PHP's password_hash of `password`, from the php command line.
std::string PasswordHash(const std::string& password) {
  // The password goes in as an argument instead of being pasted into the PHP code, so it needs no
  // quoting there.
  RunOptions options;
  options.argv = {"php", "-r", "echo password_hash($argv[1], PASSWORD_DEFAULT);", password};
  options.environment = BaseEnvironment("/usr/bin:/bin");
  options.inheritEnvironment = false;
  RunningProgram php(options);
  // Zero means a normal exit with code 0; anything else, a time-out (-1) included, gives an empty
  // hash, which the constructor takes as failure.
  if (php.WaitForExit(std::chrono::seconds(20)) != 0) return "";
  return php.Output();
}

// The value after "\"id\":" at the start of an export line.
std::string RecordId(const std::string& line) {
  const std::string key = "{\"id\":";
  // The key has to open the line: a line starting {"id":42, gives "42", and any line that starts
  // otherwise gives "".
  if (line.compare(0, key.size(), key) != 0) return "";
  size_t end = line.find_first_not_of("0123456789", key.size());
  return line.substr(key.size(), end == std::string::npos ? std::string::npos : end - key.size());
}

}  // namespace

ResultsServer::ResultsServer(const std::string& dataDir, int port,
                             const std::vector<std::string>& prefix, const std::string& address,
                             const std::string& settings)
    : dataDir_(dataDir), address_(address), port_(port), prefix_(prefix) {
  const std::string password = RandomPassword();
  const std::string hash = PasswordHash(password);
  if (hash.empty()) return;
  WriteFile(dataDir_ + "/results.ini", std::string("admin_user=") + kResultsUser +
                                           "\nadmin_password_hash=" + hash + "\n" + settings);
  // curl reads the login from a file, so it never shows in a command line.
  WriteFile((scratch_.path / "curl.conf").string(),
            std::string("user = \"") + kResultsUser + ":" + password + "\"\n");
  RunOptions options;
  options.argv = ServerCommand(prefix, dataDir, address, port);
  options.environment = BaseEnvironment("/usr/bin:/bin");
  options.inheritEnvironment = false;
  server_ = std::make_unique<RunningProgram>(options);
  // run.sh says so once nginx answers.
  ready_ = server_->WaitForOutput("serving http://", std::chrono::seconds(20));
}

ResultsServer::~ResultsServer() {
  // server_ is null when the password could not be hashed.
  if (!server_ || !server_->started()) return;
  server_->Terminate(std::chrono::seconds(15));
}

std::string ResultsServer::Log() const { return server_ ? server_->Output() : ""; }

std::string ResultsServer::Url() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/raruzadizuvavavir.php";
}

std::string ResultsServer::Fetch(const std::string& path) const {
  const std::string out = (scratch_.path / "answer").string();
  // An answer left by an earlier request must not be read as this one's. All requests of the
  // object share this file, so they must not overlap.
  std::remove(out.c_str());
  std::vector<std::string> command = prefix_;
  for (const char* part : {"curl", "-sS", "--fail", "--noproxy", "*", "-K"})
    command.push_back(part);
  command.push_back((scratch_.path / "curl.conf").string());
  command.push_back("-o");
  command.push_back(out);
  command.push_back("http://" + address_ + ":" + std::to_string(port_) + path);
  // With --fail curl exits non-zero for an HTTP error status too, so an error page comes back as
  // "" and not as content.
  if (RunCommand(command, std::chrono::seconds(20)) != 0) return "";
  return ReadFile(out);
}

std::vector<std::string> ResultsServer::WaitForUploads(size_t count,
                                                       std::chrono::milliseconds limit) {
  std::vector<std::string> ids;
  WaitUntil(
      [&] {
        // Each poll starts over, so an upload is not counted twice and the ids left at the limit
        // are those of the last poll.
        ids.clear();
        // The export lists the newest first.
        for (const std::string& line : ConsoleLines(Fetch("/results.jsonl"))) {
          std::string id = RecordId(line);
          if (id.empty()) continue;
          records_[id] = line;
          // Inserting at the front turns the order round: an export of 3, 2, 1 becomes 1, 2, 3.
          ids.insert(ids.begin(), id);
        }
        return ids.size() >= count;
      },
      limit);
  return ids;
}

std::string ResultsServer::UploadBytes(const std::string& id) const {
  return Fetch("/results/" + id + "/log");
}

std::string ResultsServer::UploadMeta(const std::string& id) const {
  auto record = records_.find(id);
  return record == records_.end() ? "" : record->second;
}

std::string ResultsServer::UploadPage(const std::string& id) const {
  return Fetch("/results/" + id);
}

RunResult ResultsServer::CollectStreams() const {
  RunOptions options;
  options.argv = prefix_;
  options.argv.insert(options.argv.end(),
                      {"php", SourceRoot() + "/results_server/bin/collect-streams.php", dataDir_});
  options.environment = BaseEnvironment("/usr/bin:/bin");
  options.inheritEnvironment = false;
  options.timeoutMs = 30000;
  return RunProgram(options);
}

}  // namespace testsupport
