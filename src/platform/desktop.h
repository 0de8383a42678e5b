#pragma once
// The desktop around the application's browser windows: whether there is a
// display to show them on, the work area that windows are fitted into, and the
// always-on-top state of another process's windows.
#include <optional>

#include "util/error.h"

namespace platform {

// A display is named in the environment (DISPLAY or WAYLAND_DISPLAY is set and
// not empty). Without one no window can open, so no browser is worth starting.
bool DisplayNamed();

// A named display answers: the X server of DISPLAY accepts a connection, or
// the Wayland compositor's socket does. Asks each time; may take as long as
// the X server takes to answer.
bool DisplayReachable();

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
