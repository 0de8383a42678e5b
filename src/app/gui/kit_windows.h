#pragma once
// The application's windows on the Chromium window kit, behind the
// application's own window interface.
//
// Threads: as WindowHost; the kit and the window table live as long as this
// object, which the windowed application keeps for the life of the process.
#include <string>

#include "app/gui/window/chromium_kit.h"
#include "app/gui/window/native_windows.h"
#include "app/gui/window_host.h"

namespace app {

class KitWindows final : public WindowHost {
 public:
  KitWindows(WindowHooks hooks, bool startMinimized);

  bool openAppWindow(const std::string& name) override;
  void openBrowserWindow(const std::string& url) override;
  void closeNativeWindow(const std::string& name) override;
  bool windowOpen(const std::string& name) override;
  bool nativeOpened() override;
  void geometryLoop() override;
  void setTopmostAll(bool on) override;

 private:
  ChromiumWindowSystem kit_;
  NativeWindows windows_;
};

}  // namespace app
