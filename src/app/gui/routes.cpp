/*
 * Builds the local server's route table for the windowed application. Page handlers look up an
 * embedded page, set no-store caching and, for the control pages, anti-framing headers, then
 * render it in the current language. Assets are looked up under "assets/" by the rest of the
 * request path, "/ws" is handed to the live feed, and everything under "/api/" goes to serveAction
 * with a streamed body capped per action by actionBodyLimit. "/api/ping" answers with the version
 * as plain text.
 */
#include "app/gui/routes.h"

#include "app/common/version.h"
#include "app/gui/actions.h"
#include "app/gui/web_files.h"

namespace app {

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kAssetsPrefix = "/assets/";

// Only the first occurrence is replaced; text that lacks `what` is returned unchanged.
void replaceFirst(std::string& text, std::string_view what, std::string_view with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

// Whether another page may show this one in a frame: the mirror page may (the
// streaming software embeds it); the control pages may not, or a local page
// could trick the user into clicking their buttons.
enum class Framing { Allowed, Denied };

// The language is read from the settings on every request, so a change of "lang" shows on the next
// load. A name that is not embedded is served as an empty page rather than as an error.
HttpHandler pageHandler(std::shared_ptr<guiApp> app, std::string name, Framing framing = Framing::Allowed) {
  return [app, name, framing](HttpResponse& w, const HttpRequest&) {
    const webFile* f = findWebFile(name);
    std::string_view file = f ? std::string_view(reinterpret_cast<const char*>(f->data.data()), f->data.size()) : "";
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.SetHeader("Cache-Control", "no-store");
    if (framing == Framing::Denied) {
      w.SetHeader("X-Frame-Options", "DENY");
      w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
    }
    w.Write(renderPage(file, app->settings().str("lang") == "en"));
  };
}

// The part of the path after "/assets/" is looked up under "assets/", e.g. "/assets/i18n.js" looks
// up "assets/i18n.js".
void serveAsset(HttpResponse& w, const HttpRequest& r) {
  const webFile* f = findWebFile("assets/" + r.path.substr(kAssetsPrefix.size()));
  if (!f) {
    w.Error(404, "404 page not found");
    return;
  }
  w.SetHeader("Content-Type", std::string(f->contentType));
  w.Write({reinterpret_cast<const char*>(f->data.data()), f->data.size()});
}

}  // namespace

// The script goes right after the first "<head>", so window.LANG is set before i18n.js runs. The
// switch to left-to-right only happens when the page has exactly `<html lang="fa" dir="rtl">`; a
// page written any other way keeps its html element as it is.
std::string renderPage(std::string_view file, bool english) {
  std::string page(file);
  const char* lang = english ? "en" : "fa";
  replaceFirst(page, "<head>",
               std::string("<head><script>window.LANG=\"") + lang + "\"</script><script src=\"/assets/i18n.js\"></script>");
  if (english) replaceFirst(page, R"(<html lang="fa" dir="rtl">)", R"(<html lang="en" dir="ltr">)");
  return page;
}

// Limits are in bytes; the screenshot limit equals kScreenshotLimit. Any other action gets 0, so
// none of its body is read.
uint64_t actionBodyLimit(std::string_view action) {
  if (action == "report") return 2000;
  if (action == "settings") return 65536;
  if (action == "screenshot") return 67108864;
  return 0;
}

void registerRoutes(HttpServer& server, const guiRoutes& routes) {
  server.Handle("/", pageHandler(routes.app, "index.html"));
  server.Handle("/view", pageHandler(routes.app, "index.html"));
  server.Handle("/app", pageHandler(routes.app, "app.html", Framing::Denied));
  server.Handle("/settings", pageHandler(routes.app, "settings.html", Framing::Denied));
  server.Handle(std::string(kAssetsPrefix), serveAsset);
  server.Handle("/ws", [app = routes.app](HttpResponse& w, const HttpRequest& r) { app->feed().serve(w, r); });
  // The limit callback gets the path after "/api/", e.g. "/api/settings" becomes "settings", which
  // gives 65536.
  server.Handle(
      std::string(kApiPrefix), [routes](HttpResponse& w, const HttpRequest& r) { serveAction(routes, w, r); },
      [](const HttpRequest& r) { return actionBodyLimit(std::string_view(r.path).substr(kApiPrefix.size())); },
      BodyMode::Streamed);
  server.Handle("/api/ping", [](HttpResponse& w, const HttpRequest&) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write(kVersion);
  });
}

}  // namespace app
