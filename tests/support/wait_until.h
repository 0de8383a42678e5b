#pragma once
// Waits for a condition that another thread brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// How long a test waits for what an idle machine does at once: room for one
// whose every core is busy. Only a failing test waits this long.
inline constexpr std::chrono::seconds kWaitLimit{60};

// True as soon as the predicate holds; false when it still does not after the timeout.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWaitLimit) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
