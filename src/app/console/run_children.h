#pragma once
// The players and the streaming relay of a console run, ended on every way
// the run ends: its return, a forced exit, a fatal failure, or a crash that
// unwinds it. Like a real player window, a player may outlive its input, so
// the end of its input is not enough.
//
// Threads: start runs on the run's thread; endAll and ending on any (the
// run's, the Ctrl+C watcher, the video player's watcher, a fatal failure's).
// mu_ guards children_ and ending_'s change with them, and is held while a
// child starts, so that none escapes an ending that comes meanwhile.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/child_process.h"
#include "util/error.h"

namespace app {

class runChildren {
 public:
  // Starts a player or the relay, the run's to end from its start on; one
  // that starts once the ending has begun is ended at once.
  util::Result<std::shared_ptr<platform::ChildProcess>> start(const platform::ChildSpec& spec);
  // Ends every player and the relay (a hard kill), and returns once they are
  // gone; again for each call.
  void endAll();
  // Once true, a player that ends was ended by the run, not closed by the user.
  bool ending() const { return ending_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::ChildProcess>> children_;
  std::atomic<bool> ending_{false};
};

// For the run's scope: a fatal failure meanwhile ends the children before the
// exit hook that was in place (the pause); leaving the scope, by the run's
// return or by an exception, ends them too.
class childrenEndWithRun {
 public:
  explicit childrenEndWithRun(std::shared_ptr<runChildren> children);
  ~childrenEndWithRun();
  childrenEndWithRun(const childrenEndWithRun&) = delete;
  childrenEndWithRun& operator=(const childrenEndWithRun&) = delete;

 private:
  const std::shared_ptr<runChildren> children_;
  const std::function<void()> previousHook_;
};

}  // namespace app
