// Line files with CR LF ends: the measurement log and the upload body.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

/// A file opened for line I/O; closes itself when it goes out of scope.
class LineFile {
 public:
  LineFile() = default;
  ~LineFile() { Close(); }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  /// New, empty file, created anew (see CreateFileAnew).
  bool Create(const std::string& path);
  /// Existing or new file, positioned at its end.
  bool OpenForAppend(const std::string& path);
  /// Existing file, read only.
  bool OpenForReading(const std::string& path);

  bool IsOpen() const { return file_ != nullptr; }
  /// The text's bytes followed by CR LF.
  bool WriteLine(std::string_view text);
  /// Bytes up to the first CR or LF (CR LF counts as one end); at the end of
  /// the file, the bytes that remain.
  std::string ReadLine();
  bool AtEnd();
  /// Writes out buffered data and closes; true when everything reached the file.
  bool Close();

 private:
  std::FILE* file_ = nullptr;
};
