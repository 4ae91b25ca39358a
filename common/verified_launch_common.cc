// The parts of the verified launch that are the same on every platform.
#include <atomic>

#include "common/verified_launch.h"

namespace {

std::atomic<void (*)(const std::string&)> afterCheckHook{nullptr};

}  // namespace

void SetAfterCheckHookForTests(void (*hook)(const std::string& path)) { afterCheckHook = hook; }

void RunAfterCheckHook(const std::string& path) {
  if (auto hook = afterCheckHook.load()) hook(path);
}
