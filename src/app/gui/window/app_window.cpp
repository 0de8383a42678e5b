/*
 * Drives one kit window for the application. Most methods first refresh the window's state, act on
 * it, and log failures as warnings instead of returning them. Full-screen switches run under mu_
 * and save the bounds and state on entry, so that leaving restores a maximised window as maximised
 * and any other window to its saved rectangle. Geometry is stored in the settings only when
 * rememberPos is on, and never for a window that is full screen or minimised.
 */
#include "app/gui/window/app_window.h"

#include "app/gui/window/geometry.h"
#include "app/settings/settings_store.h"
#include "xlog/xlog.h"

#include <nlohmann/json.hpp>

namespace app {

appWindow::appWindow(std::string name, std::unique_ptr<KitWindow> wv, SettingsSource settings)
    : name_(std::move(name)), wv_(std::move(wv)), settings_(std::move(settings)) {}

void appWindow::front() {
  if (auto err = wv_->refresh()) xlog::Warnf("window {}: {}", name_, err);
  if (wv_->state() == WindowState::Minimized)
    if (auto err = wv_->setState(WindowState::Normal)) xlog::Warnf("window {}: {}", name_, err);
  if (auto err = wv_->bringToFront()) xlog::Warnf("window {}: {}", name_, err);
}

void appWindow::setFullscreen(bool on) {
  std::lock_guard lock(mu_);
  // Asking for the current mode does nothing.
  if (fs_ == on) return;
  util::Error err;
  if (on) {
    // The user may have moved it since the geometry loop last looked.
    if (auto e = wv_->refresh()) xlog::Warnf("window {}: {}", name_, e);
    saved_ = wv_->bounds();
    savedState_ = wv_->state();
    err = wv_->setState(WindowState::Fullscreen);
  } else if (savedState_ == WindowState::Maximized) {
    err = wv_->setState(WindowState::Maximized);
  } else {
    err = wv_->setBounds(saved_);
  }
  // On failure fs_ is left as it was, so the same request can be tried again.
  if (err) {
    xlog::Warnf("window {}: full screen {}: {}", name_, on, err);
    return;
  }
  fs_ = on;
}

bool appWindow::fullscreen() const {
  std::lock_guard lock(mu_);
  return fs_;
}

void appWindow::setTopmost(bool on) {
  if (auto err = wv_->setTopmost(on)) xlog::Warnf("window {}: {}", name_, err);
}

// A picture with a zero or negative size is ignored, and a scale of 0 or less is taken as 1.
// Maximised and full-screen windows are left alone.
void appWindow::fit(int vw, int vh, int chrome, double scale) {
  if (vw <= 0 || vh <= 0 || fullscreen()) return;
  if (auto err = wv_->refresh()) xlog::Warnf("window {}: {}", name_, err);
  WindowState st = wv_->state();
  if (st == WindowState::Maximized || st == WindowState::Fullscreen) return;
  auto work = wv_->workArea();
  if (!work) return;  // no display to fit into
  auto r = fitRect(vw, vh, chrome, scale > 0 ? scale : 1, *work, wv_->bounds());
  if (!r) return;
  if (auto err = wv_->setBounds(*r)) xlog::Warnf("window {}: fit: {}", name_, err);
}

void appWindow::saveGeometry() {
  if (auto err = wv_->refresh()) xlog::Debugf("window {}: {}", name_, err);  // a closing page: the last rectangle known
  storeGeometry();
}

void appWindow::storeGeometry() {
  if (fullscreen()) return;
  WindowState st = wv_->state();
  if (st == WindowState::Minimized || st == WindowState::Fullscreen) return;
  rect r = wv_->bounds();
  // The source may be unset, or may return null before the application record exists; then nothing
  // is stored.
  auto store = settings_ ? settings_() : nullptr;
  if (!store || !store->boolean("rememberPos")) return;
  store->merge({{"win_" + name_, formatGeometry(r)}});
}

}  // namespace app
