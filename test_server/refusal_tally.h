// Refusals counted per reason and client between two log lines, so a flood
// of refused requests or connections costs one line per client and
// interval instead of one per refusal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_server/ip_prefix.h"

class RefusalTally {
 public:
  struct Count {
    std::string reason;
    std::string client;  // "other" past the table's size
    uint64_t count = 0;
  };

  /// At most `clients` distinct reason and client pairs are told apart in
  /// one interval; the rest are counted together as "other".
  explicit RefusalTally(size_t clients = 4096) : clients_(clients) {}
  void Add(std::string_view reason, const IpAddress& client);
  /// The counts since the last call, in a fixed order; clears them.
  std::vector<Count> Take();
  bool empty() const { return counts_.empty() && others_.empty(); }

 private:
  size_t clients_;
  std::map<std::pair<std::string, IpAddress>, uint64_t> counts_;
  std::map<std::string, uint64_t> others_;
};
