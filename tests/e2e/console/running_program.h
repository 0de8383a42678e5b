#pragma once
// The real program started in the background, so that a test can watch its
// log lines as they come and send it Ctrl+C.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "support/wait_until.h"

namespace consoletest {

class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& program = CORVANE_BINARY) {
    platform::ChildSpec spec;
    spec.program = program;
    spec.args = args;
    spec.env = env;
    spec.stdinMode = spec.stdoutMode = spec.stderrMode = platform::ChildSpec::Stream::Pipe;
    auto [child, err] = platform::ChildProcess::Start(spec);
    child_ = std::move(child);
    if (!child_) return;
    child_->Stdin().Close();
    out_ = std::thread([this] { Drain(child_->Stdout(), outText_); });
    err_ = std::thread([this] { Drain(child_->Stderr(), errText_); });
  }
  ~RunningProgram() {
    if (child_ && !status_) {
      child_->Kill();
      Finish();
    }
  }

  bool Started() const { return child_ != nullptr; }
  // Waits until standard error holds the text.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return errText_.find(text) != std::string::npos; });
  }
  void Interrupt() { child_->Signal(2); }
  // A termination request, as `kill` or a service manager sends it.
  void Terminate() { child_->Signal(15); }
  // Ends it as a crash or the system would: no finish step runs.
  void Kill() { child_->Kill(); }
  // Waits for the end: the exit status.
  int Finish() {
    out_.join();
    err_.join();
    status_ = child_->Wait();
    return *status_;
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return outText_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return errText_;
  }

 private:
  void Drain(const platform::File& f, std::string& into) {
    platform::ReadToEnd(f, [&](std::string_view piece) {
      std::lock_guard lock(mu_);
      into.append(piece);
      cv_.notify_all();
    });
  }

  std::unique_ptr<platform::ChildProcess> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outText_, errText_;
  std::thread out_, err_;
  std::optional<int> status_;
};

}  // namespace consoletest
