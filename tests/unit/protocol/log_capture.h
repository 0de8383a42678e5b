/*
 * Redirects the logger's file output into an in-memory string while an instance lives. The
 * constructor installs a shared sink and keeps the writer it replaced, and the destructor puts
 * that writer back. Text and Count read a copy of the text under the sink's mutex, which Write
 * also takes.
 */
#pragma once
// Collects every log line while it lives (through the logger's file stream).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "xlog/xlog.h"

namespace wire {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = xlog::SetFile(sink_); }
  ~LogCapture() { xlog::SetFile(previous_); }
  // Copying is refused because each copy's destructor would reinstall the saved writer.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard lock(sink_->mu);
    return sink_->text;
  }
  // Lines that hold `part`.
  int Count(std::string_view part) const {
    std::string text = Text();
    int n = 0;
    // Counts non-overlapping occurrences, resuming each search just past the previous match, so
    // "aa" in "aaaa" gives 2.
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) n++;
    return n;
  }

 private:
  struct Sink : xlog::Writer {
    void Write(std::string_view t) override {
      std::lock_guard lock(mu);
      text.append(t);
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<xlog::Writer> previous_;
};

}  // namespace wire
