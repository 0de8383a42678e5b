/*
 * Points the logger at a mutex-guarded sink for the object's lifetime at the given level (kDebug
 * by default), and on destruction detaches it and resets the level to kInfo; Text copies the
 * gathered output under the lock and Count searches that copy.
 */
#pragma once
// Collects what the logger writes to its console stream while it lives.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "xlog/xlog.h"

namespace livetest {

class LogCapture {
 public:
  explicit LogCapture(int level = xlog::kDebug) : sink_(std::make_shared<Sink>()) {
    xlog::SetLevel(level);
    xlog::SetOutput(sink_);
  }
  ~LogCapture() {
    xlog::SetOutput(nullptr);
    xlog::SetLevel(xlog::kInfo);
  }
  std::string Text() const {
    std::lock_guard lock(sink_->mu);
    return sink_->out;
  }
  size_t Count(const std::string& needle) const {
    std::string t = Text();
    size_t n = 0;
    // Restarting at at + 1 counts overlapping hits, so "aa" in "aaa" counts 2.
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  struct Sink : xlog::Writer {
    void Write(std::string_view text) override {
      std::lock_guard lock(mu);
      out += text;
    }
    mutable std::mutex mu;
    std::string out;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace livetest
