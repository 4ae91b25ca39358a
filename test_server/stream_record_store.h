// The stream records on disk: a directory of day files
// ("streams-YYYY-MM-DD.jsonl", UTC), each record one line appended with
// one write() once its sender has ended.
//
// What a crash can lose: a crash of the server loses the records of the
// streams running at that moment (their senders die with it, and a record
// is written only at a sender's end); every record written before is in
// the kernel's page cache and stays. Records are not synced one by one
// (that would put the disk's latency into the event loop): the file is
// synced when the day changes and when the server stops, so a crash of
// the machine itself (power, kernel) can lose the records of the last
// seconds, up to the kernel's writeback interval (30 s by default). A
// line cut short by such a crash is skipped when read and never reused:
// the next id continues after the highest whole record found at start.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_server/stream_records.h"

class StreamRecordStore {
 public:
  /// Opens `directory` (made, 0750, when it does not exist), deletes the
  /// day files past `keepDays`, finds the last id; null with `error` set.
  static std::unique_ptr<StreamRecordStore> Open(const std::string& directory, uint32_t keepDays,
                                                 int64_t nowMicros, std::string& error);
  ~StreamRecordStore();
  StreamRecordStore(const StreamRecordStore&) = delete;
  StreamRecordStore& operator=(const StreamRecordStore&) = delete;

  uint64_t lastId() const { return lastId_; }
  /// Bytes in the day files, all days.
  uint64_t bytes() const { return bytes_; }
  /// A new retention applies at the next Expire.
  void SetKeepDays(uint32_t keepDays) {
    if (keepDays == keepDays_) return;
    keepDays_ = keepDays;
    lastExpiryDay_ = kNoDay;
  }

  /// Gives `record` the next id and appends it to the file of the day it
  /// ended (never an earlier file than the last written, so ids grow with
  /// the files even when the clock steps back); false with `error` set,
  /// the id then not spent.
  bool Append(StreamRecord& record, std::string& error);
  /// Lines of the records with an id above `after`, at most `limit`.
  bool After(uint64_t after, size_t limit, std::string& lines, std::string& error) const;
  /// Deletes day files kept long enough at `nowMicros`; their names.
  std::vector<std::string> Expire(int64_t nowMicros);

 private:
  explicit StreamRecordStore(std::string directory, uint32_t keepDays)
      : directory_(std::move(directory)), keepDays_(keepDays) {}
  bool OpenDay(int64_t day, std::string& error);
  void CloseDay();

  std::string directory_;
  uint32_t keepDays_;
  uint64_t lastId_ = 0;
  uint64_t bytes_ = 0;
  // Each day file: its first record's id (0 while it has none) and size.
  struct DayFile {
    uint64_t firstId = 0;
    uint64_t size = 0;
  };
  std::map<int64_t, DayFile> days_;
  int fd_ = -1;
  int64_t fdDay_ = 0;
  static constexpr int64_t kNoDay = INT64_MIN;
  int64_t lastExpiryDay_ = kNoDay;
};
