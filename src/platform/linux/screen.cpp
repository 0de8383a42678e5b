/*
 * Opens an X connection on each call, reads the default screen's height and closes the connection
 * again. 0 stands for no display.
 */
#include "platform/screen.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace platform {

int PrimaryScreenHeight() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 0;
  Display* d = XOpenDisplay(display);
  if (!d) return 0;
  int height = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  return height;
}

}  // namespace platform
