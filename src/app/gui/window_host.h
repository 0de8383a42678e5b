#pragma once
// The windows as the rest of the windowed application sees them: the window
// kit plugs in behind this interface. Every operation may be called from any
// thread and must not be called with the application lock held, except
// windowOpen and nativeOpened, which only read.
#include <string>

namespace app {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Opens the named window ("main", "mirror", "settings"), or brings it to
  // the front when it is open. True when a native window is open.
  virtual bool openAppWindow(const std::string& name) = 0;
  // The fallback when the main window cannot open natively: a browser app
  // window on the address.
  virtual void openBrowserWindow(const std::string& url) = 0;
  virtual void closeNativeWindow(const std::string& name) = 0;
  virtual bool windowOpen(const std::string& name) = 0;
  // Keeps the mirror window above all others, or puts it back among them;
  // nothing when it is not open.
  virtual void setTopmostAll(bool on) = 0;
  // A native window has been created since the start.
  virtual bool nativeOpened() = 0;
  // Keeps the saved window geometry up to date; runs for the life of the
  // process on the caller's thread.
  virtual void geometryLoop() = 0;
};

// Opens nothing: the stand-in until the window kit is wired, and the host of
// runs without windows.
class NoWindows final : public WindowHost {
 public:
  bool openAppWindow(const std::string&) override { return false; }
  void openBrowserWindow(const std::string&) override {}
  void closeNativeWindow(const std::string&) override {}
  bool windowOpen(const std::string&) override { return false; }
  void setTopmostAll(bool) override {}
  bool nativeOpened() override { return false; }
  void geometryLoop() override {}
};

}  // namespace app
