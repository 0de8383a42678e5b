#pragma once
// One open window of the application: its full-screen switch, always on top,
// fitting to the picture, bringing to the front and saving its geometry.
//
// Threads: thread-safe. The page's functions run on the window's own thread;
// the geometry loop, closeNativeWindow and setTopmostAll call in from theirs.
// mu_ serialises full-screen switches and is the only lock held while the
// browser is asked something.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/gui/window/window_kit.h"

namespace app {

class settingsStore;

// The settings store while the application record exists; null before.
using SettingsSource = std::function<std::shared_ptr<settingsStore>()>;

class appWindow {
 public:
  appWindow(std::string name, std::unique_ptr<KitWindow> wv, SettingsSource settings);

  const std::string& name() const { return name_; }
  KitWindow& wv() { return *wv_; }

  // Restores a minimised window and brings it to the front.
  void front();
  void setFullscreen(bool on);
  bool fullscreen() const;
  void setTopmost(bool on);
  // Sizes the window to a picture of vw x vh under a page bar of `chrome`
  // page pixels; `scale` is the page's device pixel ratio.
  void fit(int vw, int vh, int chrome, double scale);
  // Asks for the current rectangle and stores it as "win_<name>", unless the
  // window is in full screen or minimised, or rememberPos is off.
  void saveGeometry();
  // The same with the rectangle last asked for (no round trip).
  void storeGeometry();

  // The application closed the window (its onClose is then not called).
  std::atomic<bool> byApp{false};

 private:
  const std::string name_;
  const std::unique_ptr<KitWindow> wv_;
  const SettingsSource settings_;
  mutable std::mutex mu_;  // guards fs_, saved_, savedState_
  bool fs_ = false;
  rect saved_;                                  // the rectangle before full screen
  WindowState savedState_ = WindowState::Normal;  // and the state, so a maximised window returns maximised
};

}  // namespace app
