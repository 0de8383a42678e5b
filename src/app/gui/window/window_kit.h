#pragma once
// What the application's windows need of a browser engine: a top-level
// window showing one page, functions that the page calls and that answer with
// a promise, the window's rectangle and state, and its end.
//
// Threads: a KitWindow is thread-safe. nextEvent is read by one thread, the
// window's own; every other call may come from any thread. Until opened(),
// the commands that reach the browser share the deadline given to create()
// (a busy machine answers a new browser's first commands late); from then on
// each waits for at most the kit's own command limit.
// bounds() and state() answer from a cache (no round trip), so they may be
// read under a caller's lock; nothing else may.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace app {

// A window rectangle in screen pixels: left, top, right, bottom.
struct rect {
  int32_t L = 0, T = 0, R = 0, B = 0;
  int32_t width() const { return R - L; }
  int32_t height() const { return B - T; }
  bool operator==(const rect&) const = default;
};

enum class WindowState { Normal, Minimized, Maximized, Fullscreen };

// One call of a bound function by the page, to be answered with resolve().
struct PageCall {
  std::string name;      // the function's name in the page
  nlohmann::json args;   // the arguments, a JSON array
  double scale = 1;      // the page's device pixel ratio at the call
  int64_t id = 0;        // identifies the promise within the window
  int64_t context = 0;   // the page's script context that made the call
};

struct KitEvent {
  enum class Kind { Call, Closed };
  Kind kind = Kind::Closed;
  PageCall call;  // for Call
};

struct KitWindowSpec {
  std::string title;
  int width = 0, height = 0;  // outer size; the window opens centred on the work area
  std::string profileDir;     // the browser's data folder, one per window
  std::vector<std::string> bindings;  // names of the page functions
  std::string origin;         // the pages' origin, granted microphone and clipboard
};

class KitWindow {
 public:
  virtual ~KitWindow() = default;

  // Blocks until the next event: page calls in their order, then one Closed
  // when the window is gone, closed by the user, by close() or with its
  // browser. Nothing follows Closed.
  virtual KitEvent nextEvent() = 0;
  // Settles the promise of a page call with a JSON value (null for none).
  virtual util::Error resolve(const PageCall& call, const nlohmann::json& value) = 0;

  // The last known rectangle and state (cached).
  virtual rect bounds() const = 0;
  virtual WindowState state() const = 0;
  // Asks the browser for the rectangle and state, updating the cache.
  virtual util::Error refresh() = 0;

  virtual util::Error setState(WindowState state) = 0;
  // Leaves a minimised, maximised or full-screen state first, then moves.
  virtual util::Error setBounds(const rect& r) = 0;
  virtual util::Error navigate(const std::string& url) = 0;
  virtual util::Error bringToFront() = 0;
  virtual util::Error setTopmost(bool on) = 0;
  // The work area of the screen the window is on; nothing when unknown.
  virtual std::optional<rect> workArea() = 0;
  // Starts closing the window; Closed follows.
  virtual void close() = 0;
  // After Closed: returns once whatever showed the window has ended, so that
  // another window may take over its profile folder.
  virtual void waitEnded() = 0;
  // The window shows its page: the opening's deadline no longer applies.
  virtual void opened() = 0;
};

// The window could not open because there is no display to show it on.
inline const util::Error ErrNoDisplay = util::Error::Fixed("no display");

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Opens a window on a blank page carrying the title, with the bindings in
  // place for every page it loads from then on. Gives up at the deadline; the
  // window's commands keep that deadline until opened(). Without a display
  // (none named, or the named one does not answer) the error is ErrNoDisplay.
  virtual util::Result<std::unique_ptr<KitWindow>> create(const KitWindowSpec& spec,
                                                          std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace app
