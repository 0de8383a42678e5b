// The actions that store: screenshots in their folder, and the settings
// with their merge, reset and the message to the pages.
#include <filesystem>
#include <random>

#include "actions_fixture.h"
#include "app/gui/actions.h"
#include "app/gui/screenshot_store.h"
#include "support/wait_until.h"

namespace {

using namespace actiontest;
using json = nlohmann::json;

// Starts with the eight-byte header shown and pads with pseudo-random bytes up to `size`; the
// fixed seed 7 makes the same size always give the same data.
std::string Png(size_t size) {
  std::string data = "\x89PNG\r\n\x1a\n";
  std::mt19937 rng(7);
  while (data.size() < size) data += static_cast<char>(rng());
  return data;
}

// The names are sorted so that results do not depend on directory iteration order.
std::vector<std::string> Files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ScreenshotName, LocalTimeWithTruncatedMillisecondsAndASuffixFromTheSecondTry) {
  platform::LocalTime t{2026, 3, 13, 10, 15, 30, 42, 0};
  // The milliseconds 42 are written as 042, and the second try in the same millisecond adds "-2"
  // before the extension.
  EXPECT_EQ(app::screenshotName(t, 1), "Corvane-20260313-101530-042.png");
  EXPECT_EQ(app::screenshotName(t, 2), "Corvane-20260313-101530-042-2.png");
  platform::LocalTime late{2026, 12, 31, 23, 59, 59, 999, 0};
  // At 999 milliseconds the stamp stays 999 and never rolls over into the next second.
  EXPECT_EQ(app::screenshotName(late, 1), "Corvane-20261231-235959-999.png");
}

TEST_F(Actions, ScreenshotStoredByteForByteAndTwoInOneMillisecondBothKept) {
  // A 5 MiB body checks that a large upload is stored whole; the fixture's clock does not move, so
  // the next post lands in the same millisecond.
  const std::string image = Png(5 * 1024 * 1024);
  Reply first = Post("/api/screenshot", image);
  EXPECT_EQ(first.status, 200) << first.body;
  const fs::path expected = dir / "shots" / "Corvane-20260313-101530-042.png";
  EXPECT_EQ(first.body, expected.string());  // the path, no line feed
  EXPECT_TRUE(testsupport::ReadFile(expected) == image);

  const std::string small = Png(100);
  Reply second = Post("/api/screenshot", small);
  EXPECT_EQ(second.body, (dir / "shots" / "Corvane-20260313-101530-042-2.png").string());
  EXPECT_TRUE(testsupport::ReadFile(expected) == image);  // not replaced
  EXPECT_EQ(testsupport::ReadFile(second.body), small);
}

TEST_F(Actions, ScreenshotThatIsNoPngIsRefusedAndNothingIsStored) {
  const std::string jpeg = "\xff\xd8\xff\xe0" + std::string(300000, 'j');
  // The cases are a body with a different opening, the header one byte short, a same-length header
  // with wrong bytes, and an empty body.
  for (const std::string& body : {jpeg, std::string("\x89PNG\r\n\x1a"), std::string("xPNx\r\n\x1a\n"), std::string()}) {
    Reply r = Post("/api/screenshot", body);
    EXPECT_EQ(r.status, 500) << body.size();
    EXPECT_EQ(r.body, "not a PNG image\n") << body.size();
  }
  EXPECT_TRUE(Files(dir / "shots").empty());

  livetest::Client c(server.Port());
  // A chunked body has no Content-Length and is refused with 411, even though its content is the
  // right header, and nothing gets stored.
  Reply chunked = Parse(c.Exchange("POST /api/screenshot HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                   "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n8\r\n\x89PNG\r\n\x1a\n\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 411);
  EXPECT_TRUE(Files(dir / "shots").empty());
}

TEST_F(Actions, SettingsGetAnswersTheSnapshotAndPostMergesKnownKeysOnly) {
  Reply got = Send("GET", "/api/settings");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.Has("Content-Type: application/json"));
  EXPECT_EQ(json::parse(got.body), settings->snapshot());

  livetest::Client page(server.Port());
  // The control page's socket is what receives the settings message after the post.
  ASSERT_TRUE(page.Upgrade(server.Port(), "/ws?control=1"));
  // The page gets what is sent once the hub has taken it in, a moment after its handshake.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return env.feed->presence().clients == 1; }));
  // Only muted is applied: foo is not a known key, and topmost is a string where a boolean is
  // needed.
  Reply posted = Post("/api/settings", R"({"muted":true,"foo":1,"topmost":"yes"})");
  EXPECT_EQ(posted.status, 200) << posted.body;
  ASSERT_EQ(posted.body.back(), '\n');
  json reply = json::parse(posted.body);
  EXPECT_EQ(reply, settings->snapshot());
  EXPECT_EQ(reply["muted"], true);
  EXPECT_FALSE(reply.contains("foo"));
  // The reply has exactly the default keys, so an unknown key is never added.
  EXPECT_EQ(reply.size(), app::defaultSettings().size());
  EXPECT_TRUE(windows->Topmost().empty());  // only a boolean switches it

  json message;
  // Up to five frames are read, skipping other message types, until the settings message arrives.
  for (int i = 0; i < 5 && message.is_null(); ++i) {
    auto f = page.ReadFrame();
    ASSERT_TRUE(f);
    auto j = json::parse(f->text(), nullptr, false);
    if (j.value("type", "") == "settings") message = j;
  }
  ASSERT_TRUE(message.is_object());
  // The message holds just its type and the settings.
  EXPECT_EQ(message.size(), 2u);
  EXPECT_EQ(message["settings"], reply);

  // The merge is also written to settings.json in the data folder.
  EXPECT_EQ(json::parse(testsupport::ReadFile(dir / "settings.json"))["muted"], true);
}

TEST_F(Actions, SettingsBodiesThatCannotBeDecodedChangeNothing) {
  // Inside the object: arrays up to the limit, and one level more.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Inside the object, kSettingsDepth - 1 levels of arrays are accepted, while kSettingsDepth
  // levels are refused.
  const std::string deepest = nested(app::kSettingsDepth - 1);
  const std::string tooDeep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "parse error"},
      {"{\"muted\":", "parse error"},
      {"[1]", "cannot decode an array into the settings object"},
      {"\"x\"", "cannot decode a string into the settings object"},
      {"{\"a\":" + tooDeep + "}", "nested deeper than 64 levels"},
      {"{\"a\":" + nested(app::kSettingsDepth) + "}", "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    Reply r = Post("/api/settings", c.body);
    EXPECT_EQ(r.status, 500) << c.body.substr(0, 20);
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  // No refused body created the settings file.
  EXPECT_FALSE(fs::exists(dir / "settings.json"));

  // Only the first value is read; null is no change at all.
  EXPECT_EQ(json::parse(Post("/api/settings", R"({"volume":0.5} {"volume":0.1} garbage)").body)["volume"], 0.5);
  // A JSON null body changes nothing, so volume stays at the 0.5 set just before.
  EXPECT_EQ(json::parse(Post("/api/settings", "null").body)["volume"], 0.5);
  // The deepest allowed nesting is accepted with 200.
  EXPECT_EQ(Post("/api/settings", "{\"win_main\":" + deepest + "}").status, 200);
}

TEST_F(Actions, ResetRestoresDefaultsButWindowPositionsAndSettlesTheLanguage) {
  settings->merge({{"win_main", "1,2,300,400"}, {"win_mirror", "5,6,7,8"}, {"brightness", 50.0}, {"lang", "fa"},
                   {"topmost", true}, {"runAtStartup", true}});
  // An empty body fails to decode, so no reset happens and brightness stays at 50.
  EXPECT_EQ(Post("/api/settings?reset=1", "").status, 500);  // the body is still decoded first
  EXPECT_EQ(settings->num("brightness"), 50.0);

  // After the reset, the reply equals the defaults except for the two kept window positions and
  // the settled language.
  json reply = json::parse(Post("/api/settings?reset=1", R"({"brightness":70})").body);
  json expected = app::defaultSettings();
  expected["win_main"] = "1,2,300,400";
  expected["win_mirror"] = "5,6,7,8";
  expected["lang"] = "en";  // settled, not "auto"
  EXPECT_EQ(reply, expected);
  // Reset passes topmost false to the windows and run-at-startup false to its hook, once each.
  EXPECT_EQ(windows->Topmost(), std::vector<bool>{false});
  std::lock_guard lock(reportsMu);
  EXPECT_EQ(startup, std::vector<bool>{false});
}

}  // namespace
