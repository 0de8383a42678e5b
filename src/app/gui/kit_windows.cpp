/*
 * Adapts NativeWindows on the Chromium kit to WindowHost. Every method forwards to windows_ except
 * openBrowserWindow, which goes to the browser fallback instead.
 */
#include "app/gui/kit_windows.h"

#include "app/gui/window/browser_fallback.h"

namespace app {

namespace {
WindowsOptions optionsFor(bool startMinimized) {
  WindowsOptions o;
  o.startMinimized = startMinimized;
  return o;
}
}  // namespace

KitWindows::KitWindows(WindowHooks hooks, bool startMinimized)
    : windows_(kit_, std::move(hooks), optionsFor(startMinimized)) {}

bool KitWindows::openAppWindow(const std::string& name) { return windows_.openAppWindow(name); }
void KitWindows::openBrowserWindow(const std::string& url) { app::openBrowserWindow(url); }
void KitWindows::closeNativeWindow(const std::string& name) { windows_.closeNativeWindow(name); }
bool KitWindows::windowOpen(const std::string& name) { return windows_.windowOpen(name); }
bool KitWindows::nativeOpened() { return windows_.nativeOpened(); }
void KitWindows::geometryLoop() { windows_.geometryLoop(); }
void KitWindows::setTopmostAll(bool on) { windows_.setTopmostAll(on); }

}  // namespace app
