/*
 * Keeps two maps in step: open connections by id, and the ids claimed by each client. Open adds a
 * connection without a client, Claim ties it to one at most once, and Close removes it from both
 * maps. Victim reads both maps to choose a connection, and CloseFromOutside runs the closer stored
 * for an id.
 */
#include "test_server/connection_table.h"

#include <algorithm>

IpAddress LimitKey(const IpAddress& address, int v6PrefixLength) {
  if (address.v4 || v6PrefixLength >= 128) return address;
  IpAddress key = address;
  for (int bit = std::max(v6PrefixLength, 0); bit < 128; ++bit) {
    // Clears one bit, counted from the top of its byte. With a prefix of 56, clearing starts at
    // the top bit of byte 7, so 02ff in bytes 6 and 7 becomes 0200.
    key.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return key;
}

ConnectionTable::Id ConnectionTable::Open() {
  // Ids only grow, so the order of a set of ids is the order of opening.
  const Id id = next_++;
  connections_.emplace(id, Connection{});
  return id;
}

bool ConnectionTable::Claim(Id id, const IpAddress& client, uint32_t perClient) {
  auto found = connections_.find(id);
  if (found == connections_.end() || found->second.client) return false;
  std::set<Id>& held = byClient_[client];
  if (held.size() >= perClient) {
    // Reached only when perClient is 0: the lookup above has just made an empty set, and byClient_
    // keeps none.
    if (held.empty()) byClient_.erase(client);
    return false;
  }
  held.insert(id);
  found->second.client = client;
  return true;
}

void ConnectionTable::Close(Id id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  if (found->second.client) {
    auto held = byClient_.find(*found->second.client);
    held->second.erase(id);
    if (held->second.empty()) byClient_.erase(held);
  }
  connections_.erase(found);
}

void ConnectionTable::SetState(Id id, ConnectionState state) {
  auto found = connections_.find(id);
  if (found != connections_.end()) found->second.state = state;
}

void ConnectionTable::SetCloser(Id id, std::function<void()> closer) {
  auto found = connections_.find(id);
  if (found != connections_.end()) found->second.closer = std::move(closer);
}

uint32_t ConnectionTable::Of(const IpAddress& client) const {
  auto found = byClient_.find(client);
  return found == byClient_.end() ? 0 : static_cast<uint32_t>(found->second.size());
}

std::optional<ConnectionTable::Id> ConnectionTable::Victim(const IpAddress& newcomer) const {
  const std::set<Id>* most = nullptr;
  for (const auto& [client, held] : byClient_) {
    if (!most || held.size() > most->size()) most = &held;
  }
  // If the top holder has 3, a newcomer with 3 gets no victim and one with 2 does.
  if (!most || most->size() <= Of(newcomer)) return std::nullopt;
  for (ConnectionState wanted : {ConnectionState::kIdle, ConnectionState::kReading}) {
    for (Id id : *most) {
      if (connections_.at(id).state == wanted) return id;
    }
  }
  return *most->begin();
}

void ConnectionTable::CloseFromOutside(Id id) {
  auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.closer) return;
  // The closer may end the connection and so erase it: call a copy.
  std::function<void()> closer = found->second.closer;
  closer();
}

std::vector<ConnectionTable::Id> ConnectionTable::All() const {
  std::vector<Id> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) ids.push_back(id);
  return ids;
}

ConnectionState ConnectionTable::State(Id id) const {
  auto found = connections_.find(id);
  return found == connections_.end() ? ConnectionState::kIdle : found->second.state;
}
