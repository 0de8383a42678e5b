#include "platform/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr OpenDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  return DisplayPtr(XOpenDisplay(name));
}

// A window property of 32-bit items (delivered as longs by Xlib).
std::vector<long> CardinalProperty(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return {};
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actualType, &format, &count, &after, &data) != Success)
    return {};
  std::vector<long> out;
  if (data && format == 32) {
    auto* items = reinterpret_cast<long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

// Top-level windows carrying the process id, searched through the whole tree:
// a browser's client window is often a child of the window manager's frame.
void FindWindowsOfPid(Display* d, Window w, long pid, std::vector<Window>& found) {
  auto pids = CardinalProperty(d, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pids.empty() && pids[0] == pid) {
    found.push_back(w);
    return;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) FindWindowsOfPid(d, children[i], pid, found);
  if (children) XFree(children);
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The compositor's socket: WAYLAND_DISPLAY as a path, or a name in the
// user's runtime folder.
bool WaylandAnswers() {
  std::string name = EnvValue("WAYLAND_DISPLAY");
  if (name.empty()) return false;
  std::string path = name[0] == '/' ? name : EnvValue("XDG_RUNTIME_DIR") + "/" + name;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool DisplayNamed() { return !EnvValue("DISPLAY").empty() || !EnvValue("WAYLAND_DISPLAY").empty(); }

bool DisplayReachable() { return OpenDisplay() != nullptr || WaylandAnswers(); }

std::optional<ScreenArea> DesktopWorkArea() {
  DisplayPtr d = OpenDisplay();
  if (!d) return std::nullopt;
  Window root = DefaultRootWindow(d.get());
  // One rectangle per virtual desktop; the current desktop's when it is known.
  auto area = CardinalProperty(d.get(), root, "_NET_WORKAREA", XA_CARDINAL);
  auto current = CardinalProperty(d.get(), root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  size_t at = current.empty() ? 0 : static_cast<size_t>(current[0]) * 4;
  if (area.size() >= at + 4 && area[at + 2] > 0 && area[at + 3] > 0) {
    return ScreenArea{static_cast<int>(area[at]), static_cast<int>(area[at + 1]), static_cast<int>(area[at + 2]),
                      static_cast<int>(area[at + 3])};
  }
  int screen = DefaultScreen(d.get());
  return ScreenArea{0, 0, DisplayWidth(d.get(), screen), DisplayHeight(d.get(), screen)};
}

util::Error SetProcessWindowsAbove(int pid, bool above) {
  DisplayPtr d = OpenDisplay();
  if (!d) return util::Error("always on top: no display");
  Window root = DefaultRootWindow(d.get());
  std::vector<Window> windows;
  FindWindowsOfPid(d.get(), root, pid, windows);
  if (windows.empty()) return util::Errorf("always on top: no window of process {}", pid);
  Atom state = XInternAtom(d.get(), "_NET_WM_STATE", False);
  Atom aboveAtom = XInternAtom(d.get(), "_NET_WM_STATE_ABOVE", False);
  for (Window w : windows) {
    // The window manager owns the state of a mapped window: ask it by a client
    // message (1 adds, 0 removes; source 1 is a normal application).
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = state;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = above ? 1 : 0;
    ev.xclient.data.l[1] = static_cast<long>(aboveAtom);
    ev.xclient.data.l[2] = 0;
    ev.xclient.data.l[3] = 1;
    XSendEvent(d.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }
  XFlush(d.get());
  return {};
}

}  // namespace platform
