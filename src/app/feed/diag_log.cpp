#include "app/feed/diag_log.h"

#include "platform/thread_name.h"
#include "xlog/xlog.h"

namespace app {

diagLog::diagLog(std::chrono::milliseconds countDelay) : countDelay_(countDelay), thread_([this] { run(); }) {}

diagLog::~diagLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
  logCount();  // the thread is gone: nothing else takes mu_ now
}

void diagLog::line(diagLimiter& own, std::string_view text) {
  const auto now = diagLimiter::clock::now();
  const bool ownRoom = own.spend(now);
  std::lock_guard lock(mu_);
  if (!ownRoom) {
    all_.addLeftOut(1);
    countLeftOut(now);
    return;
  }
  if (!all_.admit(now)) {
    countLeftOut(now);
    return;
  }
  logCount();
  xlog::Infof("page: {}", text);
}

void diagLog::connectionEnded() {
  std::lock_guard lock(mu_);
  // Pages opened again and again get no more count lines through than lines.
  if (all_.hasLeftOut() && all_.spend(diagLimiter::clock::now())) logCount();
}

void diagLog::countLeftOut(diagLimiter::clock::time_point now) {
  // The first line of a count sets when it is logged; a flood wakes the thread once.
  if (due_) return;
  due_ = now + countDelay_;
  cv_.notify_one();
}

void diagLog::logCount() {
  due_.reset();
  if (uint64_t lines = all_.takeLeftOut()) xlog::Infof("page diagnostics: {} lines left out (too many at once)", lines);
}

void diagLog::run() {
  platform::NameThisThread("diag count");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!due_) {
      cv_.wait(lock);
    } else if (diagLimiter::clock::now() < *due_) {
      cv_.wait_until(lock, *due_);
    } else {
      logCount();
    }
  }
}

}  // namespace app
