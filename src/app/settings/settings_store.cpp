#include "app/settings/settings_store.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/common/folders.h"
#include "platform/atomic_file.h"
#include "xlog/xlog.h"

namespace app {

using json = nlohmann::json;

namespace {

json MakeDefaults() {
  // Numbers are doubles throughout, as a JSON reader yields them.
  return json::object({
      {"autoConnect", true},
      {"gaming", false},
      {"showStats", false},
      {"brightness", 100.0},
      {"contrast", 100.0},
      {"saturation", 100.0},
      {"rotate", 0.0},
      {"orient", "auto"},
      {"mirror", false},
      {"cropT", 0.0},
      {"cropB", 0.0},
      {"cropL", 0.0},
      {"cropR", 0.0},
      {"fit", "contain"},
      {"hideBar", false},
      {"recQuality", "copy"},
      {"recFps", 0.0},
      {"recRes", 0.0},
      {"recFormat", "mp4"},
      {"recMic", false},
      {"volume", 1.0},
      {"muted", false},
      {"lang", "auto"},
      {"fullscreenOnStart", false},
      {"fsCover", false},
      {"rememberPos", true},
      {"topmost", false},
      {"runAtStartup", false},
      {"openMirrorAuto", true},
      {"audioMode", "av"},
      {"androidPhoneSound", "off"},
      {"runAsAdmin", false},
      {"sendReports", true},
      {"win_main", ""},
      {"win_mirror", ""},
      {"win_settings", ""},
  });
}

// Nesting levels a loaded file may have.
constexpr int kMaxDepth = 100;

// Every invalid UTF-8 byte becomes U+FFFD, so one stray byte in a hand-edited
// file cannot make the whole file unreadable, and rendering never fails.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if (b < 0x80) len = 1, cp = b;
    else if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

// Numbers become doubles and texts valid UTF-8, at every depth, so the map
// holds what a JSON reader of the file would yield and can always be encoded.
json Normalised(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return json(v.get<double>());
    case json::value_t::string:
      return json(ValidUtf8(v.get_ref<const std::string&>()));
    case json::value_t::array: {
      json out = json::array();
      for (const auto& e : v) out.push_back(Normalised(e));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, e] : v.items()) out[ValidUtf8(k)] = Normalised(e);
      return out;
    }
    default:
      return v;
  }
}

void RenderString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double: plain digits, with an
// exponent only for very small or very large magnitudes (1e-07 is written 1e-7).
void RenderNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no form for these
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out += s;
}

void Render(std::string& out, const json& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: RenderNumber(out, v.get<double>()); break;
    case json::value_t::string: RenderString(out, ValidUtf8(v.get_ref<const std::string&>())); break;
    case json::value_t::array:
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (size_t i = 0; i < v.size(); ++i) {
        indent(depth + 1);
        Render(out, v[i], depth + 1);
        out += i + 1 < v.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += ']';
      break;
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      // The object's own order is std::string's, which compares bytes as unsigned.
      out += "{\n";
      size_t i = 0;
      for (const auto& [k, e] : v.items()) {
        indent(depth + 1);
        RenderString(out, ValidUtf8(k));
        out += ": ";
        Render(out, e, depth + 1);
        out += ++i < v.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary values never come from a JSON reader
  }
}

}  // namespace

const json& defaultSettings() {
  static const json defaults = MakeDefaults();
  return defaults;
}

std::string renderSettings(const json& settings) {
  std::string out;
  Render(out, settings, 0);
  return out;
}

settingsStore::settingsStore(std::string path)
    : path_(std::move(path)), m_(std::make_unique<json>(defaultSettings())) {}

settingsStore::~settingsStore() = default;

bool settingsStore::boolean(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = m_->find(key);
  return it != m_->end() && it->is_boolean() && it->get<bool>();
}

double settingsStore::num(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = m_->find(key);
  return it != m_->end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string settingsStore::str(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = m_->find(key);
  return it != m_->end() && it->is_string() ? it->get<std::string>() : std::string();
}

json settingsStore::snapshot() const {
  std::lock_guard lock(mu_);
  return *m_;
}

void settingsStore::merge(const json& values) {
  std::string text;
  uint64_t rendering;
  {
    std::lock_guard lock(mu_);
    if (values.is_object()) {
      const json& known = defaultSettings();
      for (const auto& [k, v] : values.items()) {
        if (known.contains(k)) (*m_)[k] = Normalised(v);
      }
    }
    text = renderSettings(*m_);
    rendering = ++rendered_;
  }
  // The write happens outside the map's lock so readers never wait for the
  // disk; the write lock orders the writers, and a rendering older than the
  // one already on disk is dropped instead of replacing it.
  std::lock_guard lock(writeMu_);
  if (rendering <= written_) return;
  if (auto err = platform::ReplaceFileContent(path_, text)) {
    xlog::Warnf("settings: {}", err);
    return;
  }
  written_ = rendering;
}

std::shared_ptr<settingsStore> loadSettings() {
  return loadSettings((std::filesystem::path(dataDir()) / "settings.json").string());
}

std::shared_ptr<settingsStore> loadSettings(const std::string& path) {
  auto store = std::make_shared<settingsStore>(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return store;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return store;
  // The walks over the values recurse: a file nested deeper than any
  // settings need is as unreadable as a broken one.
  bool tooDeep = false;
  auto depthCheck = [&tooDeep](int depth, json::parse_event_t, json&) {
    tooDeep = tooDeep || depth > kMaxDepth;
    return !tooDeep;
  };
  json parsed = json::parse(ValidUtf8(content), depthCheck, /*allow_exceptions=*/false);
  if (tooDeep || parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) return store;
  if (parsed.is_object()) {
    for (const auto& [k, v] : parsed.items()) (*store->m_)[k] = Normalised(v);
  }
  return store;
}

}  // namespace app
