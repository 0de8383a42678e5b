#pragma once
// A bounded channel between threads: the stop channel (room for 8), the quit
// channel (room for 1) and the queues of the writers.
//
// Threads: any number of senders and receivers; mu_ guards items_ and closed_.
// A sender wakes a receiver only when the queue goes from empty to non-empty,
// and after letting go of mu_, so the woken thread does not block on it at
// once; a receiver that leaves values behind wakes the next one. The channel
// must outlive every call into it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace util {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the value when there is room; never blocks. False when full or closed.
  bool TrySend(T value) {
    Queued q = TrySendLater(std::move(value));
    if (q == Queued::kWake) Wake();
    return q != Queued::kNo;
  }

  enum class Queued { kNo, kYes, kWake };
  // TrySend that leaves the wake to the caller: kWake means a receiver may be
  // asleep on this value, and the caller must call Wake() soon, for example
  // once it has let go of its own locks or from a thread that wakes for it.
  Queued TrySendLater(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return Queued::kNo;
    const bool wasEmpty = items_.empty();
    items_.push_back(std::move(value));
    return wasEmpty ? Queued::kWake : Queued::kYes;
  }
  void Wake() { readable_.notify_one(); }

  // Waits for room. False when the channel is (or becomes) closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    writable_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    PushAndUnlock(lock, std::move(value));
    return true;
  }

  // Waits for room until the deadline. False on time-out or when the channel
  // is (or becomes) closed.
  template <typename Clock, typename Duration>
  bool SendUntil(T value, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    if (!writable_.wait_until(lock, deadline, [&] { return closed_ || items_.size() < capacity_; }) || closed_)
      return false;
    PushAndUnlock(lock, std::move(value));
    return true;
  }

  // Waits for a value. Empty once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Waits for a value until the deadline. Empty on time-out or when closed and drained.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    readable_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    return ReceiveUntil(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Wakes every waiter; queued values can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // There is room: queues the value, then wakes a receiver outside the lock.
  void PushAndUnlock(std::unique_lock<std::mutex>& lock, T value) {
    const bool wasEmpty = items_.empty();
    items_.push_back(std::move(value));
    lock.unlock();
    if (wasEmpty) readable_.notify_one();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    writable_.notify_one();
    // Senders woke only one receiver for the whole run of values.
    if (!items_.empty()) readable_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace util
