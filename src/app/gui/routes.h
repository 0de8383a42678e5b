#pragma once
// What the local server serves in the windowed application: the pages with
// their language put in, the assets, the live feed, the version probe and
// the actions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/feed/http_server.h"
#include "app/gui/actions.h"
#include "app/gui/gui_app.h"
#include "app/gui/window_host.h"

namespace app {

// What the routes reach: the application record and what the actions need.
using guiRoutes = ActionEnv;

// A page as served: the language script right after "<head>", and for
// English the html element switched to left-to-right.
std::string renderPage(std::string_view file, bool english);

// How many body bytes an action reads.
uint64_t actionBodyLimit(std::string_view action);

void registerRoutes(HttpServer& server, const guiRoutes& routes);

}  // namespace app
