#pragma once
// The application's windows: the main, mirror and settings windows, each a
// page of the local server in a window of the kit, opened by name, kept one
// per name, closed by the user or by the application, and remembered in the
// settings.
//
// Threads: every entry point is thread-safe. openAppWindow and
// openNativeWindow block until the window is ready or has failed (at most the
// start limit), so the application calls them from a thread that may wait.
// Each window has a thread of its own that makes it, then runs its page's
// functions and, after a close by the user, its onClose. geometryLoop blocks
// its caller until stop(). mu_ guards the table and is never held while the
// browser is asked something or a setting is written.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/window/app_window.h"
#include "app/gui/window/geometry.h"
#include "app/gui/window/window_kit.h"
#include "util/channel.h"

namespace app {

struct WindowsTimings {
  std::chrono::milliseconds geometryPeriod{2000};  // the geometry loop's tick
  std::chrono::milliseconds windowStart{30000};    // the whole opening, browser start to page shown; then none
};

// The request for one window.
struct winSpec {
  std::string name;   // "main", "mirror" or "settings"
  std::string path;   // the page on the local server
  std::string title;
  int w = 0, h = 0;   // outer size when no valid geometry is saved
  bool minimized = false;
  std::function<void()> onClose;  // after a close by the user; on the window's thread
};

// What the windows need of the application.
struct WindowHooks {
  SettingsSource settings;                  // null until the application record exists
  std::function<void()> pushStatus;         // after the mirror window opened
  std::function<void()> mirrorClosedByUser;  // mark mirrorClosed under the application lock, push the status
  std::function<void()> mainClosedByUser;    // put the interrupt on the quit channel
};

struct WindowsOptions {
  std::string baseUrl = "http://127.0.0.1:8765";  // the pages' server
  std::string dataDir;                            // for the profiles; empty: the data folder
  bool startMinimized = false;                    // the first main window opens minimised
  WindowsTimings timings;
};

// The six page functions, by the names the pages call.
const std::vector<std::string>& pageFunctionNames();

// The line a user reads when no window can open for want of a display.
std::string noDisplayNotice(const std::string& baseUrl);

class NativeWindows {
 public:
  NativeWindows(WindowSystem& kit, WindowHooks hooks, WindowsOptions options = {});
  // Closes the open windows on the application's behalf and waits for every
  // thread of its own.
  ~NativeWindows();
  NativeWindows(const NativeWindows&) = delete;
  NativeWindows& operator=(const NativeWindows&) = delete;

  // Opens (or raises) "mirror", "settings" or, for any other name, "main".
  bool openAppWindow(const std::string& name);
  // True when the window exists afterwards. A window of that name that is
  // still being made is waited for, not made twice.
  bool openNativeWindow(const winSpec& spec);
  // Saves the geometry and closes the window without its onClose; cancels a
  // window still being made. Nothing when there is none.
  void closeNativeWindow(const std::string& name);
  bool windowOpen(const std::string& name) const;
  // Always on top for the mirror window, when it is open.
  void setTopmostAll(bool on);
  // Every period: saves each window whose rectangle changed. Returns after stop().
  void geometryLoop();
  // Ends geometryLoop and refuses further windows.
  void stop();

  // Set once any window has been made and registered.
  bool nativeOpened() const;
  // "en" when the setting lang is "en", else "fa".
  std::string uiLang() const;
  savedGeometryValue savedGeometry(const std::string& name) const;

 private:
  struct Slot {
    std::shared_ptr<appWindow> win;  // set once registered
    bool ready = false;              // the opening has its outcome
    bool cancelled = false;          // closed before it was ready
    bool closing = false;            // on its way out; a new open waits for it to go
  };

  winSpec specFor(const std::string& name);
  // Waits (lock held) until the slot's opening has its outcome.
  bool awaitOpening(std::unique_lock<std::mutex>& lock, const std::string& name, const std::shared_ptr<Slot>& slot,
                    std::chrono::steady_clock::time_point deadline);
  // The opening, browser start to page shown, ends by the deadline.
  void runWindow(winSpec spec, std::shared_ptr<Slot> slot, std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<appWindow> makeWindow(const winSpec& spec, std::chrono::steady_clock::time_point deadline);
  // The reason a window did not open, and whether its time ran out.
  void logNotOpened(const std::string& name, const util::Error& err, std::chrono::steady_clock::time_point deadline) const;
  void serve(appWindow& win);
  void onPageCall(appWindow& win, const PageCall& call);
  void finish(const winSpec& spec, const std::shared_ptr<Slot>& slot);
  void geometryPass();
  void startThread(std::function<void()> body);

  WindowSystem& kit_;
  const WindowHooks hooks_;
  const WindowsOptions options_;
  std::atomic<bool> startMinimized_;
  std::atomic<bool> nativeOpened_{false};
  std::atomic<bool> noDisplayTold_{false};  // the no-display line is logged once

  mutable std::mutex mu_;  // guards slots_ and stopped_
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  bool stopped_ = false;

  util::Channel<bool> stopCh_{1};
  std::map<std::string, rect> lastSeen_;  // the geometry loop's own

  std::mutex threadsMu_;  // guards threads_
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads_;
};

}  // namespace app
