// The two places that take outside JSON: settings.json as the store loads it,
// and the body of the "settings" action as it is decoded and merged. The input
// is the file's text, then a NUL byte and the body (without a NUL, the same
// bytes serve as both). Whatever the store ends up holding is rendered to the
// file, and reloading that file must give the same values back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/gui/settings_body.h"
#include "app/settings/settings_store.h"
#include "quiet_log.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

fs::path& SettingsPath() {
  static fs::path path;
  return path;
}

// A mismatch is a finding: say what differed, then crash so libFuzzer keeps the input.
void Check(bool ok, const char* what, const json& got, const json& want) {
  if (ok) return;
  std::fprintf(stderr, "settings round trip: %s\n got: %s\nwant: %s\n", what, got.dump(-1, ' ', true).c_str(),
               want.dump(-1, ' ', true).c_str());
  std::abort();
}

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLog();
  // A memory-backed folder where there is one: every merge flushes the file to the disk.
  std::error_code ec;
  fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("corvane-settings-fuzz-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  SettingsPath() = dir / "settings.json";
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(SettingsPath().parent_path(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view fileText = input.substr(0, nul);
  std::string_view body = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const fs::path& path = SettingsPath();
  WriteText(path, fileText);

  auto store = app::loadSettings(path.string());
  json loaded = store->snapshot();
  Check(loaded.is_object(), "the store is an object", loaded, json::object());
  for (const auto& [key, value] : app::defaultSettings().items())
    Check(loaded.contains(key), "every default key is present", loaded, app::defaultSettings());

  // What the merge must leave: the loaded map with the posted known keys replaced.
  auto decoded = app::decodeSettings(body);
  json posted = decoded.err ? json::object() : decoded.value;
  Check(posted.is_object(), "a decoded body is an object", posted, json::object());
  json want = loaded;
  for (const auto& [key, value] : posted.items())
    if (app::defaultSettings().contains(key)) want[key] = value;

  store->merge(posted);
  json merged = store->snapshot();
  Check(merged == want, "merge stores the known keys unchanged", merged, want);

  std::string written = ReadText(path);
  Check(written == app::renderSettings(merged), "the file holds the rendering", json(written),
        json(app::renderSettings(merged)));
  json reloaded = app::loadSettings(path.string())->snapshot();
  Check(reloaded == merged, "reloading the file gives the same values", reloaded, merged);
  return 0;
}
