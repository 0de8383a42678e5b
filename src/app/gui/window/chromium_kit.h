#pragma once
// The window kit on Chromium (or Chrome, or Edge): one browser process per
// window, started as an app window on its own profile folder and driven over
// its remote-debugging pipe.
//
// Threads: each window owns its browser process, the reader thread of its
// connection (which turns page calls and the page's end into events) and
// nothing else; see window_kit.h for who may call what. The window's mu_ is
// never held while a command waits for its reply.
#include <chrono>
#include <string>
#include <vector>

#include "app/gui/window/window_kit.h"

namespace app {

struct ChromiumTimings {
  // Each command's wait for its reply once the window is open (the opening
  // itself has the window's start limit as a whole). Measured with a CPU
  // burner on each of 8 cores on a machine already loaded by other work
  // (bench/window_start.sh --commands): the slowest of 730 commands took
  // 236 ms (setting the bounds), the 99th percentiles were 4 to 58 ms.
  // Twenty times the slowest leaves room for slower machines and busier pages.
  std::chrono::milliseconds command{5000};
  std::chrono::milliseconds targetPoll{100};  // between looks for the first page
  std::chrono::milliseconds exitWait{5000};   // for the browser to end once closed, before it is killed
};

// The environment variable whose blank-separated words are added to every
// browser's arguments (used by tests to run the browser without a display).
inline constexpr const char* kExtraBrowserArgsEnv = "CORVANE_TEST_BROWSER_ARGS";

class ChromiumWindowSystem : public WindowSystem {
 public:
  explicit ChromiumWindowSystem(ChromiumTimings timings = {}) : timings_(timings) {}
  util::Result<std::unique_ptr<KitWindow>> create(const KitWindowSpec& spec,
                                                  std::chrono::steady_clock::time_point deadline) override;

 private:
  ChromiumTimings timings_;
};

// The first of chromium, google-chrome and microsoft-edge found on PATH, or empty.
std::string findKitBrowser();

// The browser's arguments for a window (after the program name).
std::vector<std::string> kitBrowserArgs(const KitWindowSpec& spec, const std::optional<rect>& workArea);

// The script that every page of a window runs first: each binding becomes a
// page function returning a promise that the host settles.
std::string bindingScript(const std::vector<std::string>& names);

}  // namespace app
