#pragma once
// Threads that each run one task and end: threads that have ended are joined
// when the next one starts, so a long run does not keep a stack for every
// task it ever ran; the rest are joined by joinAll or when the set goes.
//
// Threads: start may be called from any thread. A task must not start
// another on the same set, and must not outlive what it uses: the set's
// owner destroys the set before those.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace util {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { joinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs the task on a thread of its own; throws std::system_error when no
  // thread can be had, as std::thread does.
  void start(std::function<void()> task) {
    // An ended thread holds its stack until it is joined: freed first, it
    // makes room for the new one where threads are scarce.
    joinEnded();
    std::lock_guard lock(mu_);
    worker& w = workers_.emplace_back();
    try {
      w.thread = std::thread([&w, task = std::move(task)] {
        task();
        w.done = true;
      });
    } catch (...) {
      workers_.pop_back();  // no thread: nothing to join
      throw;
    }
  }

  // Threads started and not joined yet.
  size_t held() {
    std::lock_guard lock(mu_);
    return workers_.size();
  }

  // Waits for every task started so far.
  void joinAll() {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }

 private:
  struct worker {
    std::atomic<bool> done{false};
    std::thread thread;
  };

  // Threads that have ended, or are about to: short joins, without the lock.
  void joinEnded() {
    std::list<worker> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done) ended.splice(ended.end(), workers_, it);
        it = next;
      }
    }
    for (auto& w : ended) w.thread.join();
  }

  std::mutex mu_;  // guards workers_
  std::list<worker> workers_;  // a list: each thread holds its own entry
};

}  // namespace util
