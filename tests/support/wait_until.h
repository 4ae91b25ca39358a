// Test support: waiting for an event with a bounded time-out instead of
// sleeping for a guess.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace testsupport {

/// Checks `condition` every 10 ms until it holds or `limit` has passed;
/// whether it held.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Waits until a file (or directory) exists at `path`.
inline bool WaitForFile(const std::filesystem::path& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return WaitUntil([&] { return std::filesystem::exists(path); }, limit);
}

}  // namespace testsupport
