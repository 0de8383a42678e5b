/*
 * Checks how app::resolveLang settles the interface language from a one-shot installer hand-over
 * file, the stored "lang" setting, the locale variables and the local time zone, and how
 * takeInstallerLang reads and removes that file. Each table case rebuilds a settings folder under
 * a temporary LOCALAPPDATA, sets the environment, loads the settings and resolves. It then checks
 * the chosen language, whether settings.json was rewritten, and that a second start with the
 * opposite desktop language keeps the choice. The fixture restores TZ and clears the variables it
 * set after every test.
 */
#include "app/settings/language.h"

#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/settings/settings_store.h"
#include "platform/process_info.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A null locale pointer leaves that variable unset, while "" sets it empty. fileWritten false
// means settings.json must keep its original bytes.
struct LangCase {
  const char* name;
  std::optional<std::string> installer;  // content of the hand-over file
  std::optional<std::string> stored;     // "lang" in settings.json
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  const char* tz;  // POSIX TZ: "IRST-3:30" is UTC+03:30
  std::string want;
  bool fileWritten;
};

class Language : public ::testing::Test {
 protected:
  // Pointing LOCALAPPDATA at the temporary directory makes loadSettings and the hand-over file
  // live only there.
  void SetUp() override {
    saved_ = platform::Getenv("TZ");
    platform::Setenv("LOCALAPPDATA", home_.str());
  }
  void TearDown() override {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG", "LOCALAPPDATA"}) platform::Unsetenv(v);
    // An empty saved TZ is treated as unset, and tzset() makes the C library reread the restored
    // zone.
    if (saved_.empty()) platform::Unsetenv("TZ");
    else platform::Setenv("TZ", saved_);
    tzset();
  }
  static void SetOrUnset(const char* name, const char* value) {
    if (value) platform::Setenv(name, value);
    else platform::Unsetenv(name);
  }
  TempDir home_;
  std::string saved_;
};

TEST_F(Language, Table) {
  // The cases show that a non-empty LC_ALL beats LC_MESSAGES, which beats LANG. An English or
  // missing locale at UTC+03:30 gives "fa", but UTC+04:30 does not. The installer file counts only
  // as exactly "en" or "fa". A stored "en" or "fa" is kept without a rewrite, and any other stored
  // value is settled and written back.
  const std::vector<LangCase> cases = {
      {"first start, English desktop, Tehran time", {}, {}, nullptr, nullptr, "en_US.UTF-8", "IRST-3:30", "fa", true},
      {"first start, English desktop, UTC", {}, {}, nullptr, nullptr, "en_US.UTF-8", "UTC0", "en", true},
      {"Persian desktop", {}, {}, nullptr, nullptr, "fa_IR.UTF-8", "UTC0", "fa", true},
      {"LC_ALL comes first", {}, {}, "en_GB.UTF-8", "fa_IR", "fa_IR", "UTC0", "en", true},
      {"empty LC_ALL is skipped", {}, {}, "", "fa_IR.UTF-8", "en_US.UTF-8", "UTC0", "fa", true},
      {"no locale at all", {}, {}, nullptr, nullptr, nullptr, "UTC0", "en", true},
      {"UTC+04:30 is not Tehran", {}, {}, nullptr, nullptr, "C", "AFT-4:30", "en", true},
      {"installer en beats stored fa", "en", "fa", nullptr, nullptr, "fa_IR", "IRST-3:30", "en", true},
      {"installer fa beats stored en", "fa", "en", nullptr, nullptr, "en_US", "UTC0", "fa", true},
      {"installer EN is ignored", "EN", "fa", nullptr, nullptr, "en_US", "UTC0", "fa", false},
      {"installer with a line feed is ignored", "en\n", "fa", nullptr, nullptr, "en_US", "UTC0", "fa", false},
      {"stored en kept on a Persian desktop", {}, "en", nullptr, nullptr, "fa_IR", "IRST-3:30", "en", false},
      {"stored auto is settled again", {}, "auto", nullptr, nullptr, "en_US", "UTC0", "en", true},
      {"stored garbage is settled", {}, "de", nullptr, nullptr, "fa", "UTC0", "fa", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so no file from the previous case leaks in.
    std::filesystem::remove_all(home_.path() / "Corvane");
    std::filesystem::create_directories(home_.path() / "Corvane");
    auto settings = home_.path() / "Corvane" / "settings.json";
    auto handOver = home_.path() / "Corvane" / "setLang";
    // An unusual layout shows whether the file was rewritten.
    std::string original;
    if (c.stored) {
      original = "{\"lang\":\"" + *c.stored + "\"}";
      WriteFile(settings, original);
    }
    if (c.installer) WriteFile(handOver, *c.installer);
    SetOrUnset("LC_ALL", c.lcAll);
    SetOrUnset("LC_MESSAGES", c.lcMessages);
    SetOrUnset("LANG", c.lang);
    platform::Setenv("TZ", c.tz);
    // tzset() is needed so that the local-time offset reflects the TZ just set.
    tzset();

    auto store = app::loadSettings();
    app::resolveLang(*store);

    EXPECT_EQ(store->str("lang"), c.want);
    // The hand-over file is removed in every case, even when its content is ignored.
    EXPECT_FALSE(std::filesystem::exists(handOver));
    if (c.fileWritten) {
      EXPECT_EQ(nlohmann::json::parse(ReadFile(settings))["lang"], c.want);
    } else {
      EXPECT_EQ(ReadFile(settings), original);
    }
    // Settled once: a second start keeps the choice whatever the desktop says.
    platform::Setenv("LANG", c.want == "fa" ? "en_US" : "fa_IR");
    auto again = app::loadSettings();
    app::resolveLang(*again);
    EXPECT_EQ(again->str("lang"), c.want);
  }
}

TEST_F(Language, HandOverIsConsumedOnceAndReturnedUnchanged) {
  auto handOver = std::filesystem::path(home_.str()) / "Corvane" / "setLang";
  std::filesystem::create_directories(handOver.parent_path());
  EXPECT_EQ(app::takeInstallerLang(), "");
  // The content comes back raw, untrimmed and unchecked; rejecting values such as "EN" is left to
  // resolveLang, as the table shows.
  WriteFile(handOver, " En\r\n");
  EXPECT_EQ(app::takeInstallerLang(), " En\r\n");
  EXPECT_FALSE(std::filesystem::exists(handOver));
  EXPECT_EQ(app::takeInstallerLang(), "");
}

}  // namespace
