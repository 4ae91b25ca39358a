// The record files on disk: ids across a restart, a line cut by a crash,
// reading after an id across day files, retention by day.
#include "test_server/stream_record_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_directory.h"

namespace {

constexpr int64_t kDay = 86400LL * 1000000;
// The sum lies 43200 s into its UTC day, so kNoon less some days is the middle of an earlier day,
// and a few microseconds more don't change the file.
constexpr int64_t kNoon = 1797501600000000 + 2 * 3600 * 1000000LL;  // 2026-12-17T12:00Z

StreamRecord Ended(int64_t endedMicros, const std::string& client = "203.0.113.2") {
  StreamRecord record;
  record.server = "ts1";
  record.client = client;
  record.network = "KELM-FTTX";
  record.rateBitsPerSecond = 20000000;
  record.seconds = 10;
  record.startedMicros = endedMicros - 10 * 1000000;
  record.endedMicros = endedMicros;
  return record;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string After(const StreamRecordStore& store, uint64_t after, size_t limit) {
  std::string lines;
  std::string error;
  EXPECT_TRUE(store.After(after, limit, lines, error)) << error;
  return lines;
}

// The ids of the lines, in order, as "3 4 5".
std::string Ids(const std::string& lines) {
  // Each line must have its '\n', because the next search begins one past it. A line RecordLineId
  // refuses shows as "?", so a test sees where it stands.
  std::string ids;
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = lines.find('\n', at);
    const std::optional<uint64_t> id = RecordLineId(std::string_view(lines).substr(at, end - at));
    ids += (ids.empty() ? "" : " ") + (id ? std::to_string(*id) : "?");
    at = end + 1;
  }
  return ids;
}

class StreamRecordStoreTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a void function, so a failed open is recorded here and null returned; a test
  // checks the pointer before using it.
  std::unique_ptr<StreamRecordStore> Open(int64_t now, uint32_t days = 14) {
    std::string error;
    auto store = StreamRecordStore::Open(dir_.string(), days, now, error);
    EXPECT_TRUE(store) << error;
    return store;
  }
  // Takes a copy, since the store writes the new id into the record it is given. A failed
  // ASSERT_TRUE leaves this helper, not the test.
  void Append(StreamRecordStore& store, StreamRecord record) {
    std::string error;
    ASSERT_TRUE(store.Append(record, error)) << error;
  }

  testsupport::ScratchDirectory scratch_{"stream_records_"};
  // Initialised from scratch_, so it has to be declared after it. The directory isn't made here:
  // Open does that, unless a test puts something there first.
  std::filesystem::path dir_ = scratch_.path / "records";
};

TEST_F(StreamRecordStoreTest, IdsGrowAcrossDaysAndRestarts) {
  {
    auto store = Open(kNoon);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->lastId(), 0u);
    Append(*store, Ended(kNoon - kDay));
    Append(*store, Ended(kNoon));
    Append(*store, Ended(kNoon + 1));
    EXPECT_EQ(store->lastId(), 3u);
  }
  EXPECT_EQ(Ids(ReadFile(dir_ / "streams-2026-12-16.jsonl")), "1");
  EXPECT_EQ(Ids(ReadFile(dir_ / "streams-2026-12-17.jsonl")), "2 3");

  auto again = Open(kNoon);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lastId(), 3u);
  // A clock stepped back a day writes on into the newest file.
  Append(*again, Ended(kNoon - kDay));
  EXPECT_EQ(again->lastId(), 4u);
  EXPECT_EQ(Ids(ReadFile(dir_ / "streams-2026-12-17.jsonl")), "2 3 4");
  EXPECT_EQ(Ids(After(*again, 0, 1000)), "1 2 3 4");
}

TEST_F(StreamRecordStoreTest, LineCutByACrashIsSkippedAndItsIdNotReused) {
  std::filesystem::create_directory(dir_);
  std::ofstream(dir_ / "streams-2026-12-17.jsonl") << StreamRecordLine([] {
    StreamRecord record = Ended(kNoon);
    record.id = 8;
    return record;
  }()) << "\n{\"id\":9,\"server\":\"ts1\",\"cli";
  auto store = Open(kNoon);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->lastId(), 8u);
  Append(*store, Ended(kNoon + 5));
  // The new record must start on its own line. Joined to the cut one, the text would start with
  // {"id":9, and end with a brace, so RecordLineId would take the two for one whole record and
  // this would read "8 9".
  EXPECT_EQ(Ids(ReadFile(dir_ / "streams-2026-12-17.jsonl")), "8 ? 9");
  EXPECT_EQ(Ids(After(*store, 0, 1000)), "8 9");
}

TEST_F(StreamRecordStoreTest, AfterAndLimitAcrossDayFiles) {
  auto store = Open(kNoon);
  ASSERT_TRUE(store);
  // Oldest day first, as the store doesn't go back to an earlier file: ids 1 to 3 land in the
  // first, 10 to 12 in the last. The cases start at a file's edge (after 3), inside a file (after
  // 5) and past the last id (99).
  for (int day = 3; day >= 0; --day) {
    for (int i = 0; i < 3; ++i) Append(*store, Ended(kNoon - day * kDay + i));
  }
  struct Case {
    uint64_t after;
    size_t limit;
    const char* ids;
  };
  const Case cases[] = {
      {0, 1000, "1 2 3 4 5 6 7 8 9 10 11 12"},
      {0, 4, "1 2 3 4"},
      {3, 2, "4 5"},
      {5, 1000, "6 7 8 9 10 11 12"},
      {11, 1000, "12"},
      {12, 1000, ""},
      {99, 1000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(After(*store, c.after, c.limit)), c.ids) << c.after << " " << c.limit;
  }
}

TEST_F(StreamRecordStoreTest, DaysPastRetentionAreDeleted) {
  {
    auto store = Open(kNoon - 20 * kDay);
    ASSERT_TRUE(store);
    for (int day : {20, 15, 14, 1}) Append(*store, Ended(kNoon - day * kDay));
  }
  // The foreign file stays whatever its age.
  std::ofstream(dir_ / "notes.txt") << "mine\n";
  auto store = Open(kNoon, 14);
  ASSERT_TRUE(store);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "streams-2026-11-27.jsonl"));
  // 12-02 plus 14 days is 12-16, before today's 12-17, so that file goes; 12-03 plus 14 is 12-17
  // itself, so that one stays.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "streams-2026-12-02.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "streams-2026-12-03.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "notes.txt"));
  EXPECT_EQ(Ids(After(*store, 0, 1000)), "3 4");
  EXPECT_EQ(store->lastId(), 4u) << "ids are not reused after a deletion";

  // A day later, on the next record, the oldest day goes too.
  Append(*store, Ended(kNoon + kDay));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "streams-2026-12-03.jsonl"));
  EXPECT_EQ(Ids(After(*store, 0, 1000)), "4 5");
  // A shorter retention on a reload applies on the next look.
  store->SetKeepDays(1);
  // At 12-18 with one day kept, 12-16 plus 1 is 12-17, so that file goes and the one of 12-18
  // stays. SetKeepDays clears the day of the last expiry, so a second look on the same day isn't
  // held back.
  EXPECT_EQ(store->Expire(kNoon + kDay), std::vector<std::string>{"streams-2026-12-16.jsonl"});
}

TEST_F(StreamRecordStoreTest, UnusableDirectoryIsAnError) {
  std::ofstream(dir_) << "a file, not a directory\n";
  std::string error;
  EXPECT_EQ(StreamRecordStore::Open(dir_.string(), 14, kNoon, error), nullptr);
  EXPECT_NE(error.find(dir_.string()), std::string::npos) << error;
  // Open makes the last directory of the path but not its parents, so a missing parent fails with
  // the system's reason.
  EXPECT_EQ(StreamRecordStore::Open((scratch_.path / "no" / "such").string(), 14, kNoon, error),
            nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
