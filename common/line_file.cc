/*
 * Keeps one C stream at a time: each way of opening closes the previous file first, and without an
 * open file the other calls return at once.
 */
#include "common/line_file.h"

#include "common/system.h"

bool LineFile::Create(const std::string& path) {
  Close();
  file_ = CreateFileAnew(path);
  return file_ != nullptr;
}

bool LineFile::OpenForAppend(const std::string& path) {
  Close();
  file_ = std::fopen(path.c_str(), "ab");
  return file_ != nullptr;
}

bool LineFile::OpenForReading(const std::string& path) {
  Close();
  file_ = std::fopen(path.c_str(), "rb");
  return file_ != nullptr;
}

bool LineFile::WriteLine(std::string_view text) {
  if (!file_) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
  // The line end is written even after a short text write, but success needs both.
  return std::fwrite("\r\n", 1, 2, file_) == 2 && ok;
}

std::string LineFile::ReadLine() {
  std::string line;
  if (!file_) return line;
  int c;
  while ((c = std::fgetc(file_)) != EOF) {
    if (c == '\n') break;
    if (c == '\r') {
      // A lone CR also ends a line, so the byte after it goes back unless it is LF.
      int next = std::fgetc(file_);
      if (next != '\n' && next != EOF) std::ungetc(next, file_);
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  return line;
}

bool LineFile::AtEnd() {
  if (!file_) return true;
  int c = std::fgetc(file_);
  if (c == EOF) return true;
  std::ungetc(c, file_);
  return false;
}

bool LineFile::Close() {
  if (!file_) return true;
  // Closing flushes, so a late write error shows up here.
  bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}
