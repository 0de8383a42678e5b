// The body of the "settings" action: outside JSON, read with a bounded depth.
#include "app/gui/settings_body.h"

#include <nlohmann/json.hpp>

namespace app {

namespace {

using json = nlohmann::json;

// The library's own document builder, stopped at a nesting depth: a body of
// thousands of brackets must not turn into as many levels of values.
class DepthLimitedBuilder {
 public:
  // Forwards every scalar event to the library's DOM builder unchanged; only the starts and ends
  // of objects and arrays pass through the depth count.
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
  // depth_ counts the containers that are open. With kSettingsDepth at 64, the 65th nested opening
  // sets tooDeep_ and returns false, which stops sax_parse.
  bool enter() {
    if (++depth_ <= kSettingsDepth) return true;
    tooDeep_ = true;
    return false;
  }
  // Always succeeds, so only an opening can stop the parse.
  bool leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

// Only reached for values that are neither null nor an object, so every kind other than array,
// string and boolean is reported as a number.
const char* typeWord(const json& v) {
  switch (v.type()) {
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    default: return "a number";
  }
}

}  // namespace

util::Result<json> decodeSettings(std::string_view body) {
  json value;
  DepthLimitedBuilder builder(value);
  try {
    // With strict off, parsing stops after the first value and trailing text is ignored. A false
    // result reports depth when the builder stopped the parse and a generic decode error
    // otherwise; errors the library throws are caught below.
    if (!json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json, /*strict=*/false)) {
      return {{}, builder.tooDeep() ? util::Errorf("settings: nested deeper than {} levels", kSettingsDepth)
                                    : util::Error("settings: cannot be decoded")};
    }
  } catch (const json::exception& e) {
    return {{}, util::Error(e.what())};
  }
  // A body that is literally `null` is taken as an empty settings object.
  if (value.is_null()) return {json::object(), {}};
  if (!value.is_object()) return {{}, util::Errorf("settings: cannot decode {} into the settings object", typeWord(value))};
  return {std::move(value), {}};
}

}  // namespace app
