/*
 * Prepares, runs and checks end-to-end runs of the Windows programs under Wine. SetUp unpacks the
 * bundle and copies a Wine prefix; a test then chooses its network, starts servers, which also
 * writes linecheck.ini, and calls RunLinecheck, after which the Expect methods inspect processes
 * and files. The network has to be chosen first, because namespace_ is read through InNetwork()
 * when a server or program is started. UseLine must come before StartOperatorServers, and
 * WriteSettings takes its address from the test server. TearDown cleans up by the members that
 * were filled in, whatever step the test reached.
 */
#include "tests/support/wine_line_fixture_posix.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <sstream>

#include "tests/support/build_paths_posix.h"
#include "tests/support/files.h"
#include "tests/support/leftovers_posix.h"

namespace testsupport {

namespace fs = std::filesystem;

void WineLineFixture::SetUp() {
  const std::string bundle = WindowsBundle();
  if (!fs::exists(bundle)) {
    GTEST_SKIP() << "no Windows bundle " << bundle << " (scripts/package-windows.sh)";
  }
  // Unpacked as the customer unpacks it: one folder holding everything.
  // Without a follow-up digest Linecheck.exe ends at the prompt.
  const fs::path customer = tree_.root / "customer";
  ASSERT_EQ(RunCommand({PythonProgram(), "-m", "zipfile", "-e", bundle, customer.string()}), 0);
  // The folder's name carries the version, so it is found by listing. The loop keeps the last
  // entry, which is the right one as long as the archive has a single top-level folder; the next
  // check catches a wrong one.
  for (const auto& entry : fs::directory_iterator(customer)) folder_ = entry.path();
  ASSERT_TRUE(fs::exists(folder_ / "wget.exe")) << "no wget.exe in " << customer;
  fs::create_directories(tree_.root / "uploads");
  const std::string wineTemplate = WineTemplatePrefix();
  ASSERT_TRUE(fs::exists(wineTemplate + "/system.reg"))
      << "no Wine template prefix in " << wineTemplate << " (tests/e2e/wine_template_prefix.sh)";
  prefix_ = tree_.root / "wine-prefix";
  // Links are copied as links: a Wine prefix maps drives through them, z: usually to the root
  // directory, and following that one would copy the whole file system.
  fs::copy(wineTemplate, prefix_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void WineLineFixture::TearDown() {
  // GoogleTest calls this after a skipped or failed SetUp too, so each step below has to cope with
  // members that were never filled in.
  testServer_.Stop();
  operatorServer_.Stop();
  results_.reset();
  if (!namespace_.empty()) {
    // Processes still in the namespace are killed before its name goes, since afterwards they
    // could no longer be found through it. With -r, xargs runs no kill when the list is empty.
    RunCommand({"/bin/sh", "-c", "ip netns pids " + namespace_ + " | xargs -r kill -9"});
    RunCommand({"/usr/sbin/ip", "netns", "del", namespace_});
  }
  // The test's own wineserver, should a failed run have left it; the
  // prefix copy is large and tells nothing about a failure.
  std::error_code ignored;
  if (!prefix_.empty() && fs::exists(prefix_)) {
    RunCommand({"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "wineserver", "-k"},
               std::chrono::seconds(20));
    // The error code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(prefix_, ignored);
  }
  if (!line_.empty()) {
    RunCommand({"bash", SourceRoot() + "/tools/line_network.sh", "down", "--name", line_});
  }
  // The tree stays on disk only when the test failed, for looking into the failure.
  tree_.keep = HasFailure();
}

void WineLineFixture::UseScriptedIperf() {
  const std::string windowsBuild = WindowsBuildDir();
  const std::string scripted = windowsBuild + "/tests/relay_fake_iperf.exe";
  if (!fs::exists(scripted)) {
    GTEST_SKIP() << "no Windows build in " << windowsBuild << " (scripts/build-windows.sh)";
  }
  // Replaces the iperf.exe that SetUp unpacked, in this test's folder only.
  fs::copy_file(scripted, folder_ / "iperf.exe", fs::copy_options::overwrite_existing);
}

void WineLineFixture::UseTemporaryDirectory(const std::string& name) {
  fs::create_directories(prefix_ / "drive_c" / name);
  // Wine builds a program's environment from this registry key, so programs started later see the
  // new TEMP. With /f, reg overwrites an existing value without asking.
  RunOptions options =
      WineOptions({"reg", "add", "HKCU\\Environment", "/v", "TEMP", "/d", "C:\\" + name, "/f"});
  // The locale Wine takes the Windows code page from (1252) for `name`.
  options.environment["LC_ALL"] = "C.UTF-8";
  RunResult added = RunProgram(options);
  ASSERT_EQ(added.exitCode, 0) << added.output;
}

void WineLineFixture::UseOwnNetwork() {
  // The process id keeps test processes running side by side apart. The name is stored before the
  // command runs, so TearDown also tries to delete a namespace whose set-up failed halfway.
  namespace_ = "lcw-" + std::to_string(getpid());
  ASSERT_EQ(RunCommand({"/usr/sbin/ip", "netns", "add", namespace_}), 0);
  ASSERT_EQ(RunCommand({"/usr/sbin/ip", "-n", namespace_, "link", "set", "lo", "up"}), 0);
}

void WineLineFixture::UseLine(const std::string& options) {
  // Set before the script runs, so that TearDown takes down a line that came up only in part.
  line_ = "lw" + std::to_string(getpid());
  std::vector<std::string> command = {"bash", SourceRoot() + "/tools/line_network.sh", "up",
                                      "--name", line_};
  std::istringstream words(options);
  // The options are split at white space and quotes mean nothing here, so a single option cannot
  // contain a space.
  for (std::string word; words >> word;) command.push_back(word);
  ASSERT_EQ(RunCommand(command, std::chrono::seconds(60)), 0) << options;
  // From here on InNetwork() leads to the customer host: with process id 4321 that is
  // "lw4321-customer", while the operator's servers run in "lw4321-server".
  namespace_ = line_ + "-customer";
}

void WineLineFixture::StartOperatorServers(const std::vector<std::string>& settings) {
  // The servers run on the line's server host, so UseLine has to come first.
  ASSERT_FALSE(line_.empty());
  const std::string host = "198.51.100.1";
  const std::vector<std::string> onServer = {"/usr/sbin/ip", "netns", "exec", line_ + "-server"};
  const fs::path records = tree_.root / "stream-records";
  fs::create_directories(records);
  // The collector runs beside the results service and asks the server's
  // own address, so its requests come from there.
  std::vector<std::string> lines = {"probe_text=KELMP",
                                    "iperf=/usr/bin/iperf",
                                    "network=KELM-FTTX 203.0.113.0/24",
                                    "records_dir=" + records.string(),
                                    std::string("server_name=") + kOperatorServerName,
                                    "records_from=" + host + "/32"};
  lines.insert(lines.end(), settings.begin(), settings.end());
  ASSERT_TRUE(operatorServer_.Start(lines, (tree_.root / "test-server.conf").string(), host, 8080,
                                    onServer));
  results_ = std::make_unique<ResultsServer>((tree_.root / "uploads").string(), 8081, onServer,
                                             host, "test_servers=http://" + host + ":8080\n");
  ASSERT_TRUE(results_->ready());
  // Written directly, since WriteSettings would put in the address of testServer_, which is not
  // the server used here.
  WriteFile(folder_ / "linecheck.ini", "test_server_url=http://" + host +
                                           ":8080\nresults_url=http://" + host +
                                           ":8081/raruzadizuvavavir.php\n");
}

std::vector<std::string> WineLineFixture::InNetwork() const {
  // An empty prefix leaves the command in the machine's own network, so callers can put the result
  // in front of any command.
  if (namespace_.empty()) return {};
  return {"/usr/sbin/ip", "netns", "exec", namespace_};
}

// They are dropped on input, as on a line: a drop on output fails the
// sender's write, and iperf's client then ends its stream.
void WineLineFixture::DropStreamDatagrams(int percent) {
  ASSERT_FALSE(namespace_.empty());
  // The random number runs from 0 to 99, so 5 percent drops the numbers 0 to 4. The UDP length
  // includes the 8-byte header, so only datagrams with more than 92 bytes of payload can be
  // dropped.
  const std::string rules =
      "add table inet line\n"
      "add chain inet line in { type filter hook input priority 0; }\n"
      "add rule inet line in udp dport 5001 udp length > 100 "
      "numgen random mod 100 < " +
      std::to_string(percent) + " drop\n";
  WriteFile(tree_.root / "loss.nft", rules);
  ASSERT_EQ(RunCommand({"/usr/sbin/ip", "netns", "exec", namespace_, "nft", "-f",
                        (tree_.root / "loss.nft").string()}),
            0);
}

void WineLineFixture::StartServers(const std::vector<std::string>& testServerOptions,
                                   const std::string& moreSettings) {
  ASSERT_TRUE(testServer_.Start(testServerOptions, (tree_.root / "requests.log").string(),
                                "127.0.0.1", 0, InNetwork()));
  results_ = std::make_unique<ResultsServer>((tree_.root / "uploads").string(), FreeTcpPort(),
                                             InNetwork());
  ASSERT_TRUE(results_->ready());
  WriteSettings(results_->Url(), moreSettings);
}

void WineLineFixture::WriteSettings(const std::string& resultsUrl, const std::string& more) {
  WriteFile(folder_ / "linecheck.ini", "test_server_url=" + testServer_.BaseUrl() +
                                           "\nresults_url=" + resultsUrl + "\n" + more);
}

RunOptions WineLineFixture::WineOptions(const std::vector<std::string>& arguments) const {
  RunOptions options;
  options.argv = InNetwork();
  // Bash takes the first word after the script as $0, here the settings file, which it sources.
  // The rest is "$@": for the arguments "reg", "add" it executes "/usr/bin/wine reg add". Through
  // exec, Wine takes the shell's place instead of running as its child.
  options.argv.insert(options.argv.end(),
                      {"/bin/bash", "-c", ". \"$0\" && exec \"$@\"",
                       SourceRoot() + "/scripts/wine-settings.sh", "/usr/bin/wine"});
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.workingDirectory = folder_.string();
  options.environment = {{"WINEPREFIX", prefix_.string()}};
  return options;
}

RunResult WineLineFixture::RunLinecheck(std::vector<InputStep> input) {
  RunOptions options = WineOptions({(folder_ / "Linecheck.exe").string(), "5"});
  options.environment["LC_ALL"] = "C.UTF-8";
  // iperf under Wine gets the wait before the first test the product gives it.
  options.environment["LINECHECK_TEST_TIMINGS"] = "beforeRelay=300";
  options.input = std::move(input);
  options.timeoutMs = 240000;
  options.output = OutputTo::Terminal;
  return RunProgram(options);
}

void WineLineFixture::ExpectNothingLeftRunning() {
  // wineserver -w returns once the prefix's server has ended, which happens after its last Windows
  // program. Waiting here first gives programs that are just closing the time to go.
  EXPECT_EQ(RunCommand({"/usr/bin/env", "WINEPREFIX=" + prefix_.string(), "wineserver", "-w"},
                       std::chrono::seconds(30)),
            0)
      << "the test's wineserver did not end";
  EXPECT_EQ(ProcessesStillUnder(tree_.root.string(), 10000), std::vector<std::string>{});
  // The port is probed from the test process, which stays in the machine's own network, so the
  // answer says nothing about a namespace.
  if (namespace_.empty()) {
    EXPECT_TRUE(UdpPortIsFree(5001));
  }
}

void WineLineFixture::ExpectWgetKeptToItsPlaces(const fs::path& temporary,
                                                const std::string& upload) {
  EXPECT_EQ(FilesNamed("NUL"), std::vector<fs::path>{});
  std::vector<fs::path> bodies = FilesNamed("duvorada.log");
  // Has to stop the check here, as bodies[0] does not exist when no file was found.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].parent_path(), temporary);
  std::string body = ReadFile(bodies[0]);
  // The blank line ends the part's headers, so the upload must follow it at once and be followed
  // directly by the closing boundary. An upload "abc" is found as a blank line, "abc" and
  // "--FILEUPLOAD--".
  EXPECT_NE(body.find("\r\n\r\n" + upload + "\r\n--FILEUPLOAD--\r\n"), std::string::npos) << body;
}

std::vector<fs::path> WineLineFixture::FilesNamed(const std::string& name) const {
  auto lower = [](std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 may have, hence the
    // cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<fs::path> found;
  // The iterator does not follow directory links by default, so the search stays in the tree and
  // does not leave it through the prefix's drive links.
  for (const auto& entry : fs::recursive_directory_iterator(
           tree_.root, fs::directory_options::skip_permission_denied)) {
    if (lower(entry.path().filename().string()) == lower(name)) found.push_back(entry.path());
  }
  return found;
}

}  // namespace testsupport
