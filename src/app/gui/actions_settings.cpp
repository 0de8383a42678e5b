// The "settings" action: read, merge, reset, and the message to the pages.
#include <nlohmann/json.hpp>

#include "app/gui/actions.h"
#include "app/gui/actions_detail.h"
#include "app/gui/routes.h"

namespace app {

namespace {

using json = nlohmann::json;

// The library's own document builder, stopped at a nesting depth: a body of
// thousands of brackets must not turn into as many levels of values.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(json& root) : dom_(root) {}
  bool tooDeep() const { return tooDeep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return leave() && dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  bool enter() {
    if (++depth_ <= kSettingsDepth) return true;
    tooDeep_ = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

const char* typeWord(const json& v) {
  switch (v.type()) {
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    default: return "a number";
  }
}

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

util::Result<json> decodeSettings(std::string_view body) {
  json value;
  DepthLimitedBuilder builder(value);
  try {
    if (!json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json, /*strict=*/false)) {
      return {{}, builder.tooDeep() ? util::Errorf("settings: nested deeper than {} levels", kSettingsDepth)
                                    : util::Error("settings: cannot be decoded")};
    }
  } catch (const json::exception& e) {
    return {{}, util::Error(e.what())};
  }
  if (value.is_null()) return {json::object(), {}};
  if (!value.is_object()) return {{}, util::Errorf("settings: cannot decode {} into the settings object", typeWord(value))};
  return {std::move(value), {}};
}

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
