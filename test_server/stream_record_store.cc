/*
 * Keeps stream records as lines in one file per day and finds them again by id. Open lists the day
 * files, deletes expired ones and reads the rest to learn their first ids, their sizes and the
 * highest id, from which Append goes on numbering. After reads the files from disk again, and
 * Expire removes old days. They share one table in day order, and ids must rise from file to file
 * for After to skip files correctly.
 */
#include "test_server/stream_record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Uses errno, so it must run before any call that could change it; ReadWhole builds its message
// before close for that reason.
std::string Failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool ReadWhole(const std::string& path, std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Failure("cannot read", path);
    return false;
  }
  text.clear();
  char buffer[65536];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = Failure("cannot read", path);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

}  // namespace

std::unique_ptr<StreamRecordStore> StreamRecordStore::Open(const std::string& directory,
                                                           uint32_t keepDays, int64_t nowMicros,
                                                           std::string& error) {
  if (mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) {
    error = Failure("cannot make", directory);
    return nullptr;
  }
  std::unique_ptr<StreamRecordStore> store(new StreamRecordStore(directory, keepDays));
  DIR* listing = opendir(directory.c_str());
  if (!listing) {
    error = Failure("cannot list", directory);
    return nullptr;
  }
  while (const dirent* entry = readdir(listing)) {
    if (std::optional<int64_t> day = DayOfFileName(entry->d_name)) store->days_[*day] = {};
  }
  closedir(listing);
  // Runs before the files are read, so no time goes into reading days about to be deleted. Their
  // sizes are still 0 here and bytes_ has not counted them.
  store->Expire(nowMicros);

  std::string text;
  for (auto& [day, file] : store->days_) {
    const std::string path = directory + "/" + DayFileName(day);
    if (!ReadWhole(path, text, error)) return nullptr;
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      if (std::optional<uint64_t> id = RecordLineId(rest.substr(0, end))) {
        // 0 means no id found yet, so the first readable record line sets it and later ones leave
        // it alone.
        if (file.firstId == 0) file.firstId = *id;
        store->lastId_ = std::max(store->lastId_, *id);
      }
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // A line cut short by a crash ends here, so the next record starts a
    // line of its own.
    if (!text.empty() && text.back() != '\n') {
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 || !WriteAll(fd, "\n")) {
        error = Failure("cannot mend", path);
        if (fd >= 0) close(fd);
        return nullptr;
      }
      close(fd);
      // Keeps text equal to the file on disk, so the size taken below includes the added newline.
      text += '\n';
    }
    file.size = text.size();
    store->bytes_ += file.size;
  }
  return store;
}

StreamRecordStore::~StreamRecordStore() { CloseDay(); }

void StreamRecordStore::CloseDay() {
  if (fd_ < 0) return;
  fdatasync(fd_);
  close(fd_);
  fd_ = -1;
}

bool StreamRecordStore::OpenDay(int64_t day, std::string& error) {
  if (fd_ >= 0 && fdDay_ == day) return true;
  CloseDay();
  const std::string path = directory_ + "/" + DayFileName(day);
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    error = Failure("cannot open", path);
    return false;
  }
  fdDay_ = day;
  // Leaves an existing entry as it is, so a day reopened after a restart keeps its first id and
  // size.
  days_.try_emplace(day);
  return true;
}

bool StreamRecordStore::Append(StreamRecord& record, std::string& error) {
  Expire(record.endedMicros);
  int64_t day = DayOfMicros(record.endedMicros);
  // Never goes back to a day before the newest file. If the clock is set back from day 101 to day
  // 100, records still go to day 101, which keeps ids rising from file to file.
  if (!days_.empty()) day = std::max(day, days_.rbegin()->first);
  if (!OpenDay(day, error)) return false;
  // lastId_ moves on only after a whole write, so a failed record's number is given to the next
  // one.
  record.id = lastId_ + 1;
  const std::string line = StreamRecordLine(record) + "\n";
  // One write: with O_APPEND the line lands whole at the end or, on a full
  // disk, not at all (a short write is cut off below).
  const ssize_t wrote = write(fd_, line.data(), line.size());
  if (wrote != static_cast<ssize_t>(line.size())) {
    error = wrote < 0 ? Failure("cannot write to", DayFileName(day))
                      : "short write to " + DayFileName(day);
    if (wrote > 0) {
      // What went out is a cut line: end it so the next record stands alone.
      (void)!write(fd_, "\n", 1);
      days_[day].size += static_cast<uint64_t>(wrote) + 1;
      bytes_ += static_cast<uint64_t>(wrote) + 1;
    }
    return false;
  }
  lastId_ = record.id;
  DayFile& file = days_[day];
  if (file.firstId == 0) file.firstId = record.id;
  file.size += line.size();
  bytes_ += line.size();
  return true;
}

bool StreamRecordStore::After(uint64_t after, size_t limit, std::string& lines,
                              std::string& error) const {
  std::string text;
  for (auto at = days_.begin(); at != days_.end() && limit > 0; ++at) {
    // A file is skipped whole when the next one starts at or below the
    // first id wanted: all of its ids are older.
    auto next = std::next(at);
    // With after = 50 and a next file starting at id 51, this file ends at 50 or below and need
    // not be read. A next file with firstId 0 has no known record and proves nothing, so this one
    // is read.
    if (next != days_.end() && next->second.firstId != 0 && next->second.firstId <= after + 1) {
      continue;
    }
    if (at->second.size == 0) continue;
    if (!ReadWhole(directory_ + "/" + DayFileName(at->first), text, error)) return false;
    limit -= TakeRecordsAfter(text, after, limit, lines);
  }
  return true;
}

std::vector<std::string> StreamRecordStore::Expire(int64_t nowMicros) {
  std::vector<std::string> deleted;
  const int64_t today = DayOfMicros(nowMicros);
  // Once a day is enough.
  if (today == lastExpiryDay_) return deleted;
  // Set before the deletions, so a file that cannot be deleted now is tried again when the day
  // changes.
  lastExpiryDay_ = today;
  for (auto at = days_.begin(); at != days_.end();) {
    // Days are in ascending order, so the first one still kept ends the search.
    if (!DayFileExpired(at->first, today, keepDays_)) break;
    const std::string name = DayFileName(at->first);
    if (fd_ >= 0 && fdDay_ == at->first) CloseDay();
    // A file that is already gone counts as deleted and leaves the table too.
    if (unlink((directory_ + "/" + name).c_str()) != 0 && errno != ENOENT) {
      ++at;
      continue;
    }
    bytes_ -= std::min(bytes_, at->second.size);
    deleted.push_back(name);
    at = days_.erase(at);
  }
  return deleted;
}
