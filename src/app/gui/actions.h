#pragma once
// The action API: what the pages (and a second copy of the program) ask of
// the application through POST requests under "/api/". Each request stands
// alone; the lasting effects live in the application record, which the pages
// follow through the status messages.
//
// Threads: serveAction runs on the HTTP server's request threads, several at
// once. It reaches the application record only through its locked
// operations and holds no lock while it calls the window host, the live feed
// or a child process. Actions that open windows or quit do it on a short
// thread of their own that owns what it uses, so that the answer goes out
// first.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/drivers/elevation.h"
#include "app/feed/http_server.h"
#include "app/gui/gui_app.h"
#include "app/gui/settings_body.h"
#include "app/gui/window_host.h"
#include "app/settings/language.h"
#include "platform/clock.h"
#include "util/error.h"

namespace app {

struct ActionTimings {
  // "quit" answers first and puts the interrupt on the quit channel this much later.
  std::chrono::milliseconds quit{100};
};

// The folders the actions name; tests put them in a temporary place.
struct ActionFolders {
  std::function<std::string()> exe, data, media, shots;
};
ActionFolders programFolders();

struct ActionEnv {
  std::shared_ptr<guiApp> app;
  std::shared_ptr<WindowHost> windows;
  // Puts the interrupt on the quit channel; may block briefly.
  std::function<void()> quit;
  // Writes or removes the start-up entry; its failures are its own to log.
  std::function<void(bool)> setRunAtStartup;
  ActionFolders folders = programFolders();
  // Settles a setting "lang" that is neither "fa" nor "en", as at start-up.
  std::function<void(settingsStore&)> settleLang = resolveLang;
  std::function<platform::LocalTime()> clock = platform::LocalNow;
  // The elevation tool and the desktop's opener for a folder.
  std::string pkexec = kPkexec;
  std::string opener = "xdg-open";
  ActionTimings timings;
};

// Answers one request under "/api/"; the route streams its body (the
// server's BodyMode::Streamed) with the limit of actionBodyLimit.
void serveAction(const ActionEnv& env, HttpResponse& w, const HttpRequest& r);

// The settings a reset stores: the defaults but the saved window positions.
nlohmann::json resetSettings();

// The "report" action's text: the user's text with the state and message
// after it, white space removed at both ends.
std::string manualReportText(const std::string& body, const std::string& state, const std::string& msg);

}  // namespace app
