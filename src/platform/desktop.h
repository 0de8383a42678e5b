#pragma once
// The desktop around the application's browser windows: the work area that
// windows are fitted into, and the always-on-top state of another process's
// windows.
#include <optional>

#include "util/error.h"

namespace platform {

struct ScreenArea {
  int left = 0, top = 0, width = 0, height = 0;
};

// The desktop's work area (the screen without panels and docks), asked each
// time; the whole screen when the desktop does not publish one; nothing when
// there is no display to ask.
std::optional<ScreenArea> DesktopWorkArea();

// Asks the window manager to keep every top-level window of the process above
// all others, or to stop doing so. An error when there is no display or the
// process has no window.
util::Error SetProcessWindowsAbove(int pid, bool above);

}  // namespace platform
