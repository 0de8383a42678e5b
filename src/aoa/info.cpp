#include <cctype>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "aoa/companion.h"

namespace aoa {
namespace {

using json = nlohmann::json;

// The top-level members of a JSON object in document order, duplicates
// included (a parsed object keeps one value per key, and not in order). A
// nested object or array is kept as an empty array: no field takes one.
class Members : public nlohmann::json_sax<json> {
 public:
  std::vector<std::pair<std::string, json>> items;
  bool isObject = false;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(v); }
  bool binary(binary_t&) override { return add(json::array()); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add(json v) {
    if (depth_ == 1) items.emplace_back(key_, std::move(v));
    return depth_ > 0;  // a scalar at the top is no description
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;  // only an object is a description
    if (depth_ == 0) isObject = true;
    if (depth_ == 1) items.emplace_back(key_, json::array());
    depth_++;
    return true;
  }
  bool close() {
    depth_--;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Stores a non-null value of the field's type; false for another type.
template <typename T>
bool Take(const json& v, T& field) {
  if (v.is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
  } else {
    if (!v.is_number_integer()) return false;
  }
  field = v.get<T>();
  return true;
}

bool Apply(const std::string& key, const json& value, Info& info) {
  std::string k = Lower(key);
  if (k == "name") return Take(value, info.Name);
  if (k == "maker") return Take(value, info.Maker);
  if (k == "model") return Take(value, info.Model);
  if (k == "android") return Take(value, info.Android);
  if (k == "sdk") return Take(value, info.SDK);
  if (k == "app") return Take(value, info.App);
  if (k == "audio") return Take(value, info.Audio);
  return true;  // other keys are ignored
}

}  // namespace

std::optional<Info> decodeInfo(std::span<const uint8_t> text) {
  Members m;
  if (!json::sax_parse(text.begin(), text.end(), &m) || !m.isObject) return std::nullopt;
  Info info;
  for (const auto& [key, value] : m.items)
    if (!Apply(key, value, info)) return std::nullopt;
  return info;
}

}  // namespace aoa
