#pragma once
// Counts arrivals on the capture's threads and lets the benchmark thread wait
// until a number of them has come.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class ArrivalCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    count_++;
    cv_.notify_all();
  }
  void WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};
