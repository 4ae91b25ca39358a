#include "test_server/admission.h"

Admission AdmitStream(const SenderLoad& load, std::optional<uint64_t> replacedBitsPerSecond,
                      uint64_t bitsPerSecond, uint32_t maxStreams, uint64_t totalBitsPerSecond) {
  uint64_t streams = load.streams;
  uint64_t rate = load.bitsPerSecond;
  if (replacedBitsPerSecond) {
    // The load always holds the replaced sender; guard against a caller
    // that got that wrong rather than wrap around.
    streams = streams > 0 ? streams - 1 : 0;
    rate = rate > *replacedBitsPerSecond ? rate - *replacedBitsPerSecond : 0;
  }
  if (streams + 1 > maxStreams) return Admission::kNoSlot;
  if (bitsPerSecond > totalBitsPerSecond || rate > totalBitsPerSecond - bitsPerSecond) {
    return Admission::kNoRate;
  }
  return Admission::kAdmitted;
}
