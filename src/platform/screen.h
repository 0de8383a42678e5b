#pragma once
// The primary screen's size, for sizing the console's video window.
namespace platform {

// The height of the primary screen in pixels, asked each time; 0 when there
// is no display to ask (no DISPLAY, or it cannot be opened).
int PrimaryScreenHeight();

}  // namespace platform
