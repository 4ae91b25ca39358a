// Whether a new test stream fits: the sender slots and the rate budget
// shared by every client.
#pragma once

#include <cstdint>
#include <optional>

/// What the running and starting senders hold now.
struct SenderLoad {
  uint32_t streams = 0;
  uint64_t bitsPerSecond = 0;
};

enum class Admission { kAdmitted, kNoSlot, kNoRate };

/// A stream of `bitsPerSecond` for a client whose own sender, if it has one
/// (`replacedBitsPerSecond`), it replaces: its slot and its rate are given
/// over to the new one.
Admission AdmitStream(const SenderLoad& load, std::optional<uint64_t> replacedBitsPerSecond,
                      uint64_t bitsPerSecond, uint32_t maxStreams, uint64_t totalBitsPerSecond);
