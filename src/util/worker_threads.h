#pragma once
// Threads that each run one task and end: a thread that has ended is joined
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
    std::list<worker> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done) ended.splice(ended.end(), workers_, it);
        it = next;
      }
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
    // Threads that have ended, or are about to: short joins.
    for (auto& w : ended) w.thread.join();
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
  std::mutex mu_;  // guards workers_
  std::list<worker> workers_;  // a list: each thread holds its own entry
};

}  // namespace util
