/*
 * Settles the user-interface language at start-up. takeInstallerLang reads the setLang file from
 * the data folder and deletes it, windowsUIPersian checks the locale variables, and resolveLang
 * tries them in order: an installer value of "fa" or "en", then a stored "fa" or "en", then the
 * desktop language or a local UTC offset of 12600 seconds. Only the first and last cases call
 * merge, so only they write the settings file.
 */
#include "app/settings/language.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/common/folders.h"
#include "app/settings/settings_store.h"
#include "platform/clock.h"
#include "platform/process_info.h"

namespace app {

namespace {

// Iran Standard Time, UTC+03:30: a Persian-speaking user whatever the desktop says.
constexpr long kIranOffsetSeconds = 12600;

}  // namespace

std::string takeInstallerLang() {
  std::string path = (std::filesystem::path(dataDir()) / "setLang").string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is deleted below even when the read failed, so a broken hand-over is tried only once.
  bool readOk = !in.bad();
  in.close();
  std::filesystem::remove(path, ec);  // consumed even when the value is of no use
  return readOk ? value : std::string();
}

bool windowsUIPersian() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = platform::Getenv(name);
    // The first set variable decides alone: LANG=fa_IR with LC_ALL=en_US reads as not Persian.
    if (!v.empty()) return v.rfind("fa", 0) == 0;
  }
  return false;
}

void resolveLang(settingsStore& store) {
  std::string installer = takeInstallerLang();
  // The value is compared exactly as read, so "fa" followed by a line feed matches neither and
  // falls through to the later checks.
  if (installer == "fa" || installer == "en") {
    store.merge({{"lang", installer}});
    return;
  }
  std::string stored = store.str("lang");
  if (stored == "fa" || stored == "en") return;
  bool persian = windowsUIPersian() || platform::LocalNow().utcOffsetSeconds == kIranOffsetSeconds;
  store.merge({{"lang", persian ? "fa" : "en"}});
}

}  // namespace app
