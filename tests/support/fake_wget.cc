// Stand-in for wget in the relay's tests. Each run records, in the next
// free RELAY_FAKE_RECORD_DIR/wget-<k>/ (k from 1): args.txt (one argument a
// line), cwd.txt, body (a copy of duvorada.log in its working directory,
// when there is one) and, last, done. It reads no input and posts nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* recordDir = std::getenv("RELAY_FAKE_RECORD_DIR");
  if (!recordDir) return 2;

  fs::path run;
  for (int k = 1; k < 1000; ++k) {
    std::error_code error;
    fs::path candidate = fs::path(recordDir) / ("wget-" + std::to_string(k));
    // create_directory is true only for the run that made it: a claim.
    if (fs::create_directory(candidate, error)) {
      run = candidate;
      break;
    }
    if (error) return 3;
  }
  if (run.empty()) return 3;

  {
    std::ofstream args(run / "args.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    std::ofstream cwd(run / "cwd.txt", std::ios::binary);
    cwd << fs::current_path().string();
  }
  std::error_code error;
  if (fs::exists("duvorada.log")) fs::copy_file("duvorada.log", run / "body", error);
  std::ofstream(run / "done").put('1');
  return error ? 4 : 0;
}
