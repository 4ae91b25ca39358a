// The open connections, counted by the client they belong to: the one
// place where a connection is counted and let go. When every connection of
// all clients is taken, it names the one to close for a newcomer: an idle
// one, else the oldest, of the client that holds the most.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "test_server/ip_prefix.h"

/// The address that per-address limits count `address` under: IPv6 by
/// its first `v6PrefixLength` bits (a host's /64 holds more addresses than
/// any limit), IPv4 whole.
IpAddress LimitKey(const IpAddress& address, int v6PrefixLength);

enum class ConnectionState {
  kIdle,     // waiting for a request: nothing of one read yet
  kReading,  // a request head has begun
  kWriting,  // an answer is going out
};

class ConnectionTable {
 public:
  using Id = uint64_t;

  /// A new connection, not yet counted for a client.
  Id Open();
  /// Counts `id` for `client` unless the client has `perClient` already.
  bool Claim(Id id, const IpAddress& client, uint32_t perClient);
  /// Lets the connection go, and its client's count with it.
  void Close(Id id);
  /// Idle ones are closed first, then those still reading a request.
  void SetState(Id id, ConnectionState state);
  /// What closes the connection from outside (eviction, the end of a drain).
  void SetCloser(Id id, std::function<void()> closer);

  uint32_t Total() const { return static_cast<uint32_t>(connections_.size()); }
  uint32_t Of(const IpAddress& client) const;

  /// The connection to close so that one of `newcomer` fits: of the client
  /// holding the most, its oldest idle one, else its oldest still reading
  /// a request, else its oldest; none when the newcomer holds as many
  /// itself (it is the one to refuse).
  std::optional<Id> Victim(const IpAddress& newcomer) const;
  /// Calls the closer of `id`, if it has one.
  void CloseFromOutside(Id id);
  /// Every connection.
  std::vector<Id> All() const;
  ConnectionState State(Id id) const;

 private:
  struct Connection {
    std::optional<IpAddress> client;
    ConnectionState state = ConnectionState::kIdle;
    std::function<void()> closer;
  };
  Id next_ = 1;
  std::unordered_map<Id, Connection> connections_;  // looked up on every request
  std::map<IpAddress, std::set<Id>> byClient_;
};
