#pragma once
// The pages' diagnostic lines on their way into the log. Each connection's
// limiter and the feed's one for all of them decide which lines pass (see
// diagLimiter); the lines they leave out are counted, and the count is logged
// before the next line that passes, when a connection ends while the feed's
// limiter has room, and otherwise `countDelay` after the first line counted,
// so that it reaches the log even when no line follows.
//
// Threads: line and connectionEnded are called on the pages' reading
// threads; the object's own thread logs a count whose delay is up. mu_ is
// held while a line or a count is logged, so they reach the log in the
// order in which they were decided.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "app/feed/diag_limiter.h"

namespace app {

class diagLog {
 public:
  explicit diagLog(std::chrono::milliseconds countDelay);
  ~diagLog();  // logs a count still waiting
  diagLog(const diagLog&) = delete;
  diagLog& operator=(const diagLog&) = delete;

  // A page's line (the text to log), passed or counted by `own`, the page
  // connection's limiter, and then by the feed's.
  void line(diagLimiter& own, std::string_view text);
  // A page connection ended.
  void connectionEnded();

 private:
  void countLeftOut(diagLimiter::clock::time_point now);  // mu_ held
  void logCount();                                        // mu_ held
  void run();

  const diagLimiter::clock::duration countDelay_;
  std::mutex mu_;  // guards all_, due_ and stopping_
  std::condition_variable cv_;
  diagLimiter all_{diagLimiter::kAllBurst, diagLimiter::kAllInterval};
  std::optional<diagLimiter::clock::time_point> due_;  // when the count is logged at the latest
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace app
