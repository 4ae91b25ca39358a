/*
 * A pair gets its own row until the table holds `clients_` of them; later new pairs are counted by
 * reason alone, and Take lists both maps before emptying them.
 */
#include "test_server/refusal_tally.h"

void RefusalTally::Add(std::string_view reason, const IpAddress& client) {
  auto key = std::make_pair(std::string(reason), client);
  auto found = counts_.find(key);
  // Looked up before the size test, so a pair already in a full table keeps its own count.
  if (found != counts_.end()) {
    ++found->second;
  } else if (counts_.size() < clients_) {
    counts_.emplace(std::move(key), 1);
  } else {
    ++others_[std::string(reason)];
  }
}

std::vector<RefusalTally::Count> RefusalTally::Take() {
  std::vector<Count> taken;
  taken.reserve(counts_.size() + others_.size());
  for (const auto& [key, count] : counts_) {
    taken.push_back({key.first, FormatIpAddress(key.second), count});
  }
  for (const auto& [reason, count] : others_) taken.push_back({reason, "other", count});
  counts_.clear();
  others_.clear();
  return taken;
}
