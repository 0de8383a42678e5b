#include <cctype>

#include <nlohmann/json.hpp>

#include "aoa/companion.h"

namespace aoa {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Stores a non-null value of the right type; false for a wrong type.
template <typename T>
bool Take(const nlohmann::ordered_json& v, T& field) {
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

}  // namespace

std::optional<Info> decodeInfo(std::span<const uint8_t> json) {
  // Ordered, so that of keys differing only in case the later one wins.
  auto doc = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Info info;
  for (const auto& [key, value] : doc.items()) {
    std::string k = Lower(key);
    bool ok = true;
    if (k == "name") ok = Take(value, info.Name);
    else if (k == "maker") ok = Take(value, info.Maker);
    else if (k == "model") ok = Take(value, info.Model);
    else if (k == "android") ok = Take(value, info.Android);
    else if (k == "sdk") ok = Take(value, info.SDK);
    else if (k == "app") ok = Take(value, info.App);
    else if (k == "audio") ok = Take(value, info.Audio);
    if (!ok) return std::nullopt;
  }
  return info;
}

}  // namespace aoa
