#pragma once
// Stand-ins for what driver setup touches: the logger's lines, a rules
// folder and tools that record how they were called.
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "xlog/xlog.h"

namespace driverstest {

namespace fs = std::filesystem;

class LogCapture : public xlog::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(const std::string& what) const { return Text().find(what) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Sends the logger's console lines to a capture for the life of the object.
struct CapturedLog {
  CapturedLog() { xlog::SetOutput(log); }
  ~CapturedLog() { xlog::SetOutput(std::make_shared<xlog::FdWriter>(2)); }
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
};

// An executable shell script that appends its arguments, one call per line,
// to `log`, prints `output` and exits with `status`.
inline void WriteRecorder(const fs::path& script, const fs::path& log, const std::string& output = "",
                          int status = 0) {
  testsupport::WriteFile(script, fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nprintf '%s' '{}'\nexit {}\n",
                                             log.string(), output, status));
  fs::permissions(script, fs::perms(0755));
}

}  // namespace driverstest
