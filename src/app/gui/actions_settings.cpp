// The "settings" action: read, merge, reset, and the message to the pages.
#include <nlohmann/json.hpp>

#include "app/gui/actions.h"
#include "app/gui/actions_detail.h"
#include "app/gui/routes.h"

namespace app {

namespace {

using json = nlohmann::json;

bool isWindowPosition(const std::string& key) { return key.size() > 4 && key.compare(0, 4, "win_") == 0; }

// A posted "auto" (a reset stores it) is settled at once as at start-up:
// the pages compare the stored language with their own and would otherwise
// be served in Persian and reload on every settings message.
void settleLanguage(const ActionEnv& env, settingsStore& store) {
  std::string lang = store.str("lang");
  if (lang != "fa" && lang != "en") env.settleLang(store);
}

void applySideEffects(const ActionEnv& env, const json& values) {
  if (auto it = values.find("runAtStartup"); it != values.end() && it->is_boolean() && env.setRunAtStartup)
    env.setRunAtStartup(it->get<bool>());
  if (auto it = values.find("topmost"); it != values.end() && it->is_boolean()) env.windows->setTopmostAll(it->get<bool>());
}

}  // namespace

json resetSettings() {
  json values = json::object();
  for (const auto& [key, value] : defaultSettings().items())
    if (!isWindowPosition(key)) values[key] = value;
  return values;
}

void serveSettings(const ActionEnv& env, HttpResponse& w, const HttpRequest& r) {
  settingsStore& store = env.app->settings();
  if (r.method == "GET") return replyJson(w, store.snapshot());
  auto body = readAll(r, actionBodyLimit("settings"));
  if (body.err) return replyError(w, body.err);
  auto decoded = decodeSettings(body.value);
  if (decoded.err) return replyError(w, decoded.err);
  json values = r.QueryValue("reset") == "1" ? resetSettings() : std::move(decoded.value);
  store.merge(values);
  settleLanguage(env, store);
  applySideEffects(env, values);
  json snapshot = store.snapshot();
  env.app->feed().text({{"type", "settings"}, {"settings", snapshot}});
  env.app->pushStatus();
  replyJson(w, snapshot);
}

}  // namespace app
