/*
 * Starts programs for the relay tests, gathers their output and runs the results service on top of
 * that. RunningProgram forks the program, and a collector thread appends what arrives to output_
 * under mutex_, while the waiting methods poll that text or the process state. outputEnded_ links
 * the two sides: the collector sets it at the end of the output, and the destructor sets it to
 * stop the collector. pid_, reaped_ and status_ have no lock, so waiting and ending belong in one
 * thread.
 */
#include "tests/support/running_program_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/build_paths_posix.h"

namespace relaytest {

namespace fs = std::filesystem;

namespace {

// The pointers lead into texts, so that vector must outlive them and stay unchanged; the closing
// null is what exec takes as the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Reads to the end of the file without asking for its size, which also suits /proc files. A file
// that cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// "a\r\n\nb\n" gives "a", "" and "b": blank lines are kept, one CR before the LF is dropped, and a
// final LF opens no further line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::string& workingDirectory, OutputTo output) {
  int readFd = -1;
  int writeFd = -1;
  if (output == OutputTo::Terminal) {
    if (openpty(&readFd, &writeFd, nullptr, nullptr, nullptr) != 0) return;
    // Raw: the bytes the program writes arrive unchanged (no LF to CR LF).
    struct termios mode;
    tcgetattr(writeFd, &mode);
    cfmakeraw(&mode);
    tcsetattr(writeFd, TCSANOW, &mode);
    fcntl(readFd, F_SETFD, FD_CLOEXEC);
  } else {
    int fds[2];
    // Both ends close at exec, while the copies made by dup2 below stay open. A stray write end in
    // some other child would keep the collector from seeing the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    readFd = fds[0];
    writeFd = fds[1];
  }

  // All strings and pointers are made before fork: in the child of a program with threads, an
  // allocation could wait for a lock that another thread held at the fork.
  std::vector<std::string> args = argv;
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> argPointers = CStrings(args);
  std::vector<char*> envPointers = CStrings(envText);

  pid_t pid = fork();
  if (pid == 0) {
    // Own process group: the test can end the program with what it started.
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(writeFd, 1);
    dup2(writeFd, 2);
    // _exit leaves without flushing buffers or running exit handlers copied from the test. A
    // failure here still counts as started; it shows as exit code 126 (directory) or 127 (exec).
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    // The search for argv[0] uses the test's own PATH; the environment passed here only takes
    // effect in the new program.
    execvpe(argPointers[0], argPointers.data(), envPointers.data());
    _exit(127);
  }
  // Without this the test itself would hold the writing end, and the collector would never see the
  // end of the output.
  close(writeFd);
  if (pid < 0) {
    close(readFd);
    return;
  }
  pid_ = pid;
  outputFd_ = readFd;
  collector_ = std::thread([this] { Collect(); });
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0 && !reaped_) Kill();
  // The collector notices this within one poll period of 100 ms. It is joined before the
  // descriptor closes, as it could otherwise read from a closed or reused number.
  outputEnded_ = true;
  if (collector_.joinable()) collector_.join();
  if (outputFd_ >= 0) close(outputFd_);
}

void RunningProgram::Collect() {
  char buffer[4096];
  while (!outputEnded_) {
    struct pollfd ready = {outputFd_, POLLIN, 0};
    int events = poll(&ready, 1, 100);
    if (events < 0 && errno != EINTR) break;
    if (events <= 0) continue;
    ssize_t got = read(outputFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A pseudo-terminal reports EIO once no process holds its other end.
    if (got <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<size_t>(got));
  }
  outputEnded_ = true;
}

std::string RunningProgram::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool RunningProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int RunningProgram::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A status can be collected only once, so it is kept and later calls skip the loop. It is the
  // raw wait status: exit code 3 comes back as 768.
  while (!reaped_) {
    int status = 0;
    pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      reaped_ = true;
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last bytes: the other end closes with the program (and its
  // children that share it).
  auto outputDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Up to 5 s on top of limit, so that a child which outlives the program and keeps the output
  // open cannot hold up the call for good.
  while (!outputEnded_ && std::chrono::steady_clock::now() < outputDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void RunningProgram::Terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  if (WaitForExit(limit) == -1) Kill();
}

void RunningProgram::Kill() {
  // Needed before the signals: kill with -1 would reach every process the test may signal, and
  // after reaping the number may belong to another process.
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGKILL);
  // The group does not exist until the child has run setpgid, so the program is also signalled by
  // its own id.
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
}

// The command shares the test's environment and output but not its input. One that cannot be
// executed returns 127; one ended by a signal or the limit returns -1.
int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = CStrings(args);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname tells which. The socket is
// closed again, so the caller's server can bind the port, but nothing reserves it; 0 means
// failure.
int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

pid_t FindChildProcess(pid_t parent, const std::string& name) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    // The name may itself hold spaces and parentheses, hence the first '(' and the last ')'. In
    // "42 (a) b) S 7 1" the name is "a) b", and the parent's id, 7, starts four characters after
    // the last ')'.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    std::string comm = stat.substr(open + 1, close - open - 1);
    // After ") " come the state and the parent's id.
    pid_t ppid = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
    // The kernel cuts a program's name to 15 characters here, so a longer `name` matches nothing.
    if (comm == name && ppid == parent) {
      found = static_cast<pid_t>(atoi(entry->d_name));
      break;
    }
  }
  closedir(proc);
  return found;
}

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
  std::string bytes = ReadFile("/proc/sys/kernel/random/uuid");
  return "pw-" + bytes.substr(0, 36);
}

// PHP's password_hash of `password`, from the php command line.
std::string PasswordHash(const std::string& password) {
  RunningProgram php({"php", "-r", "echo password_hash($argv[1], PASSWORD_DEFAULT);", password},
                     BaseEnvironment("/usr/bin:/bin"), "", OutputTo::Pipe);
  if (php.WaitForExit(std::chrono::seconds(20)) != 0) return "";
  return php.Output();
}

// The value after "\"id\":" at the start of an export line.
std::string RecordId(const std::string& line) {
  const std::string key = "{\"id\":";
  if (line.compare(0, key.size(), key) != 0) return "";
  size_t end = line.find_first_not_of("0123456789", key.size());
  return line.substr(key.size(), end == std::string::npos ? std::string::npos : end - key.size());
}

}  // namespace

ResultsServer::ResultsServer(const std::string& dataDir, int port,
                             const std::vector<std::string>& prefix, const std::string& address)
    : dataDir_(dataDir), address_(address), port_(port), prefix_(prefix) {
  const std::string password = RandomPassword();
  const std::string hash = PasswordHash(password);
  // Leaves server_ null and ready_ false, a state the destructor allows for.
  if (hash.empty()) return;
  WriteFile(dataDir_ + "/results.ini",
            std::string("admin_user=") + kResultsUser + "\nadmin_password_hash=" + hash + "\n");
  // curl reads the login from a file, so it never shows in a command line.
  WriteFile((scratch_.path / "curl.conf").string(),
            std::string("user = \"") + kResultsUser + ":" + password + "\"\n");
  server_ = std::make_unique<RunningProgram>(ServerCommand(prefix, dataDir, address, port),
                                             BaseEnvironment("/usr/bin:/bin"), "", OutputTo::Pipe);
  // run.sh says so once nginx answers.
  ready_ = server_->WaitForOutput("serving http://", std::chrono::seconds(20));
}

ResultsServer::~ResultsServer() {
  if (!server_ || !server_->started()) return;
  server_->Terminate(std::chrono::seconds(15));
}

std::string ResultsServer::Url() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/raruzadizuvavavir.php";
}

std::string ResultsServer::Fetch(const std::string& path) const {
  const std::string out = (scratch_.path / "answer").string();
  std::remove(out.c_str());
  std::vector<std::string> command = prefix_;
  for (const char* part : {"curl", "-sS", "--fail", "--noproxy", "*", "-K"})
    command.push_back(part);
  command.push_back((scratch_.path / "curl.conf").string());
  command.push_back("-o");
  command.push_back(out);
  command.push_back("http://" + address_ + ":" + std::to_string(port_) + path);
  if (RunCommand(command, std::chrono::seconds(20)) != 0) return "";
  return ReadFile(out);
}

std::vector<std::string> ResultsServer::WaitForUploads(size_t count,
                                                       std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> ids;
  while (true) {
    ids.clear();
    // The export lists the newest first.
    for (const std::string& line : SplitLines(Fetch("/results.jsonl"))) {
      std::string id = RecordId(line);
      if (id.empty()) continue;
      records_[id] = line;
      ids.insert(ids.begin(), id);
    }
    // Checked after the fetch, so there is at least one try. As a single request may take up to 20
    // s, the call can run past the limit.
    if (ids.size() >= count || std::chrono::steady_clock::now() > deadline) return ids;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string ResultsServer::UploadBytes(const std::string& id) const {
  return Fetch("/results/" + id + "/log");
}

std::string ResultsServer::UploadMeta(const std::string& id) const {
  auto record = records_.find(id);
  return record == records_.end() ? "" : record->second;
}

// The whole environment of the program, not an addition to the test's: its own variables, such as
// proxy settings, do not get through.
std::map<std::string, std::string> BaseEnvironment(const std::string& path) {
  return {{"PATH", path}, {"LANG", "C"}, {"HOME", "/nonexistent"}};
}

// Gives a copy for callers to change, as RunningProgram passes on exactly the map it gets. Names
// end at the first '=': "A=b=c" becomes A with the value "b=c".
std::map<std::string, std::string> InheritedEnvironment() {
  std::map<std::string, std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) inherited[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return inherited;
}

}  // namespace relaytest
