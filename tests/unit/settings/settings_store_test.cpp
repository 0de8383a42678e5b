/*
 * Checks the settings store from the outside. loadSettings lays a JSON file over defaultSettings
 * without writing anything. The getters return a typed value or a fallback. merge changes only
 * keys present in the defaults and rewrites the whole file, and renderSettings fixes the text form
 * down to the byte. Each test works in its own TempDir, and the last one runs merges from eight
 * threads at once to check that readers only ever see complete files and that the newest state is
 * what stays on disk.
 */
#include "app/settings/settings_store.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Golden() {
  // Read relative to the source directory macro rather than the working directory, so the golden
  // file is found wherever the test runs.
  return ReadFile(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/unit/settings/golden_defaults.json");
}

TEST(SettingsStore, DefaultsAreWrittenByteForByteLikeTheGoldenFile) {
  TempDir dir;
  auto store = app::loadSettings((dir / "settings.json").string());
  // The golden file holds exactly these 36 entries, so a default added or removed breaks the count
  // before the byte comparison does.
  EXPECT_EQ(app::defaultSettings().size(), 36u);
  // Loading writes nothing, so an empty merge is what puts the defaults on disk.
  store->merge(json::object());
  std::string golden = Golden();
  // A golden file that read as empty could otherwise match an empty output.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadFile(dir / "settings.json"), golden);
}

// Each getter returns a value only when the stored JSON already has its type. A string, number or
// null of the wrong kind gives false, 0 or an empty string. A key absent from the file falls back
// to its default (brightness 100, fit "contain"), and a key unknown everywhere gives false, 0 or
// an empty string.
TEST(SettingsStore, GettersNeverConvert) {
  TempDir dir;
  WriteFile(dir / "settings.json",
            R"({"autoConnect": "yes", "volume": "0.5", "lang": 3, "muted": null, "gaming": true})");
  auto store = app::loadSettings((dir / "settings.json").string());
  EXPECT_FALSE(store->boolean("autoConnect"));  // a text, however non-empty
  // The wrong-typed value is still kept as it came; only the getter declines it.
  EXPECT_EQ(store->snapshot()["autoConnect"], "yes");
  EXPECT_EQ(store->num("volume"), 0);
  EXPECT_EQ(store->str("lang"), "");
  EXPECT_FALSE(store->boolean("muted"));
  EXPECT_TRUE(store->boolean("gaming"));
  EXPECT_EQ(store->num("brightness"), 100);
  EXPECT_EQ(store->str("fit"), "contain");
  EXPECT_EQ(store->str("nonexistent"), "");
  EXPECT_EQ(store->num("nonexistent"), 0);
}

// What loading a file yields: the values that differ from the defaults, and
// whether the rest of the snapshot equals the defaults.
struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  json expectChanged;   // entries that differ from the defaults
};

// A value inside `levels` arrays.
std::string Nested(int levels) {
  // Nested(2) gives {"rotate": [[1]]}: the value sits inside the given number of arrays.
  return R"({"rotate": )" + std::string(static_cast<size_t>(levels), '[') + "1" +
         std::string(static_cast<size_t>(levels), ']') + "}";
}

TEST(SettingsStore, LoadingTable) {
  // At 100,000 levels the whole file is refused and the defaults stay, while 50 levels load
  // unchanged.
  const std::string deep = Nested(100'000), shallow = Nested(50);
  json shallowValue = 1.0;
  // Wraps 1.0 fifty times, the same shape that Nested(50) writes.
  for (int i = 0; i < 50; ++i) shallowValue = json::array({shallowValue});
  // A file loads in full or not at all: null, an array, non-JSON text and a cut-off object all
  // leave the defaults. Keys outside the defaults and wrongly typed values are kept. Invalid UTF-8
  // becomes U+FFFD, once for each byte of the cut-off sequence E2 82.
  const std::vector<LoadCase> cases = {
      {"no file", nullptr, json::object()},
      {"only volume", R"({"volume": 0.5})", {{"volume", 0.5}}},
      {"null", "null", json::object()},
      {"array", "[1, 2]", json::object()},
      {"not json", "volume=0.5", json::object()},
      {"truncated", R"({"volume": 0.5, )", json::object()},
      {"unknown key kept", R"({"androidMaxSize": 1280})", {{"androidMaxSize", 1280.0}}},
      {"wrong type kept", R"({"volume": "loud", "rotate": [90]})", {{"volume", "loud"}, {"rotate", {90.0}}}},
      {"invalid UTF-8 replaced", "{\"win_main\": \"a\xff" "b\", \"muted\": true}",
       {{"win_main", "a\xEF\xBF\xBD" "b"}, {"muted", true}}},
      {"truncated UTF-8 sequence", "{\"orient\": \"\xE2\x82\"}", {{"orient", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"nested 50 levels", shallow.c_str(), {{"rotate", shallowValue}}},
      {"nested 100,000 levels", deep.c_str(), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "settings.json";
    if (c.content) WriteFile(path, c.content);
    auto store = app::loadSettings(path.string());
    json want = app::defaultSettings();
    // The expected snapshot is the defaults with only the case's changed entries laid over them.
    for (const auto& [k, v] : c.expectChanged.items()) want[k] = v;
    EXPECT_EQ(store->snapshot(), want);
    // Loading alone never writes: a bad file stays as it is until the first merge.
    if (c.content) {
      EXPECT_EQ(ReadFile(path), c.content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// The file's androidMaxSize stays at 1280 in the snapshot, yet merge can neither change it nor add
// androidBitrate: merge takes only keys of the defaults.
TEST(SettingsStore, MergeKeepsKnownKeysOnlyAndRewritesEverything) {
  TempDir dir;
  auto path = dir / "settings.json";
  WriteFile(path, R"({"androidMaxSize": 1280, "volume": 0.5})");
  auto store = app::loadSettings(path.string());
  store->merge({{"muted", true}, {"androidBitrate", 5}, {"androidMaxSize", 480}});
  EXPECT_TRUE(store->boolean("muted"));
  json snap = store->snapshot();
  EXPECT_FALSE(snap.contains("androidBitrate"));
  EXPECT_EQ(snap["androidMaxSize"], 1280.0);
  json onDisk = json::parse(ReadFile(path));
  EXPECT_EQ(onDisk, snap);
  // The raw text shows two-space indentation, 1280 written without a fraction, and a trailing
  // comma because more keys follow.
  EXPECT_NE(ReadFile(path).find("\n  \"androidMaxSize\": 1280,\n"), std::string::npos);

  // A merge with nothing known still rewrites the file.
  std::filesystem::remove(path);
  store->merge({{"nope", 1}});
  EXPECT_EQ(json::parse(ReadFile(path)), snap);
  // A value of another type is stored as it came.
  store->merge({{"volume", "loud"}});
  // num declines the string, while the snapshot below still holds it.
  EXPECT_EQ(store->num("volume"), 0);
  EXPECT_EQ(store->snapshot()["volume"], "loud");
}

// Integers and whole doubles render alike. The cases place the switch to exponent form between
// 1e-7 and 1.5e-6 at the small end and between 1e20 and 1e21 at the large end, and 0.1 + 0.2 shows
// the digits a double needs to read back exactly.
TEST(SettingsStore, NumbersAreWrittenInTheirShortestForm) {
  const std::vector<std::pair<json, std::string>> cases = {
      {100, "100"},          {100.0, "100"},       {0.5, "0.5"},
      {-0.25, "-0.25"},      {1e-7, "1e-7"},       {1.5e-6, "0.0000015"},
      {1e21, "1e+21"},       {1e20, "100000000000000000000"},
      {123456789012.0, "123456789012"},            {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    // Wrapping each value as {"n": value} also pins the layout around it: braces on their own
    // lines, two spaces before the key and no trailing comma.
    EXPECT_EQ(app::renderSettings(json{{"n", value}}), "{\n  \"n\": " + text + "\n}") << text;
  }
}

TEST(SettingsStore, RenderingEscapesAndOrdersKeysByBytes) {
  json v = {{"b", "line\n\"q\"\\\x01"}, {"B", json::array()}, {"\xC3\xA9", json::object()},
            {"a", {{"z", 1}, {"y", {true, nullptr}}}}};
  EXPECT_EQ(app::renderSettings(v),
            "{\n"
            "  \"B\": [],\n"
            "  \"a\": {\n"
            "    \"y\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"b\": \"line\\n\\\"q\\\"\\\\\\u0001\",\n"
            "  \"\xC3\xA9\": {}\n"
            "}");
}

TEST(SettingsStore, InvalidTextInAMergeIsWrittenNotThrown) {
  TempDir dir;
  auto store = app::loadSettings((dir / "settings.json").string());
  // The merged string holds a lone 0xFF byte.
  store->merge({{"win_main", std::string("1,2\xff,3")}});
  EXPECT_EQ(store->str("win_main"), "1,2\xEF\xBF\xBD,3");
  EXPECT_EQ(json::parse(ReadFile(dir / "settings.json"))["win_main"], "1,2\xEF\xBF\xBD,3");
  // nlohmann's dump throws on invalid UTF-8 by default, so a dump that does not throw shows the
  // snapshot holds the repaired text.
  EXPECT_NO_THROW(store->snapshot().dump());
}

// The parent folder does not exist, so the write fails. merge still updates the values in memory
// and creates no folder.
TEST(SettingsStore, AFailedWriteKeepsTheValuesInForce) {
  TempDir dir;
  auto store = app::loadSettings((dir / "missing-folder" / "settings.json").string());
  store->merge({{"volume", 0.25}});
  EXPECT_EQ(store->num("volume"), 0.25);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST(SettingsStore, ConcurrentMergesLeaveOneCompleteRenderingOfTheNewestState) {
  TempDir dir;
  auto path = dir / "settings.json";
  auto store = app::loadSettings(path.string());
  // Rounds of eight merges released at once: after each round the file must be
  // the rendering of the final state, never an older one that lost the race.
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each thread counts itself in and spins until all eight have, so the merges start
        // together and really overlap.
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        // Each thread writes a different volume, a round-and-thread tag and a mirror string of 500
        // to 1200 bytes. Files from different merges therefore differ in content and length, and a
        // lost or mixed write would show.
        store->merge({{"volume", t / 10.0}, {"win_main", std::to_string(round) + "," + std::to_string(t)},
                      {"win_mirror", std::string(500 + t * 100, 'x')}});
      });
    }
    for (int i = 0; i < 20; ++i) {  // a reader meanwhile only ever finds whole files
      std::string now = ReadFile(path);
      // An empty read is skipped, as no file exists before the first merge of the first round.
      if (!now.empty()) {
        EXPECT_FALSE(json::parse(now, nullptr, false).is_discarded()) << now;
      }
    }
    for (auto& th : threads) th.join();
    // After the join the file must equal the rendering of the final snapshot, whichever thread
    // merged last.
    ASSERT_EQ(ReadFile(path), app::renderSettings(store->snapshot())) << "round " << round;
  }
  int files = 0;
  // One entry means only settings.json is left; any temporary file used while writing must be
  // gone.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) ++files, (void)e;
  EXPECT_EQ(files, 1) << "temporary files left behind";
}

}  // namespace
