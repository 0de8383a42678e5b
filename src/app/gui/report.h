#pragma once
// Error reports: a short JSON document with the error, the device, the
// version and the end of the log, sent to the report service after a failed
// capture (rate-limited, only while "sendReports" is on) or when the user
// asks. With no service address configured nothing leaves the machine.
//
// Threads: reportError may be called from any thread; the limiter's table and
// counter are touched only under mu_. Each accepted report is sent by a
// thread of its own; one that has finished is joined when the next report is
// made, the others when the reporter goes (the application's lives for the
// process).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings/settings_store.h"
#include "util/error.h"
#include "util/worker_threads.h"

namespace app {

struct ReportTimings {
  // Before sending, so that the failure's log lines are in the file.
  std::chrono::milliseconds delay{1000};
  std::chrono::milliseconds exchange{30000};
  // The same kind and text are reported once in this time.
  std::chrono::milliseconds repeat{1800000};
};

struct reportConfig {
  // HTTPS base addresses of the report service, tried in order; from the
  // build's settings (none by default).
  std::vector<std::string> baseUrls;
  std::string logPath;  // log.txt in the data folder
  // Plain HTTP to the base addresses too (tests with a local server).
  bool allowHttp = false;
  ReportTimings timings;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The service addresses this build was configured with.
std::vector<std::string> configuredReportUrls();

// At most n bytes from the end of the file, starting at a line when it was
// cut, invalid UTF-8 runs replaced by "?"; empty on any failure.
std::string logTail(const std::string& path, size_t n);

// The report document; text from outside with invalid UTF-8 is encoded with
// replacement characters.
std::string reportDocument(const std::string& kind, const std::string& text, const std::string& device, bool manual,
                           const std::string& log);

class reporter {
 public:
  static constexpr int kMaxAutomatic = 10;
  static constexpr size_t kLogTail = 122880;

  // `settings` may be null (no windowed application): reports are not turned off then.
  reporter(reportConfig cfg, std::shared_ptr<settingsStore> settings);
  reporter(const reporter&) = delete;
  reporter& operator=(const reporter&) = delete;

  // Why no report can be sent (no service address was configured), naming
  // the log file the user can send instead, in the pages' own words; no
  // error when reports go out.
  util::Error unavailable() const;

  // Decides at once whether the report goes out, and sends it on a thread of
  // its own. With no service address nothing is done; the first report that
  // would have gone out logs why.
  void reportError(const std::string& kind, const std::string& text, const std::string& device, bool manual);

 private:
  bool accept(const std::string& kind, const std::string& text);
  void send(const std::string& kind, const std::string& text, const std::string& device, bool manual);

  const reportConfig cfg_;
  const std::shared_ptr<settingsStore> settings_;
  std::mutex mu_;  // guards lastReport_, reportCount_
  std::map<std::string, std::chrono::steady_clock::time_point> lastReport_;
  int reportCount_ = 0;
  std::atomic<bool> toldNoService_{false};
  util::WorkerThreads senders_;  // last: joined before the rest goes
};

}  // namespace app
