// The action API of the real program: screenshots in the user's pictures
// folder, the language after "Restore defaults", a report with no service,
// the desktop's opener and the elevated setup through stand-ins.
#include <sys/mount.h>

#include <random>
#include <regex>

#include "gui_process.h"
#include "platform/process_info.h"

namespace {

using namespace guiprocess;
using json = nlohmann::json;

std::string Post(const std::string& target, const std::string& body) {
  livetest::Client c(8765);
  return c.Exchange("POST " + target + " HTTP/1.1\r\nHost: " + kHost + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// A shell script that appends its arguments, one line per start, to `log`.
void WriteRecorder(const fs::path& script, const fs::path& log) {
  testsupport::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The next "settings" message on the page, or null.
json NextSettings(Page& page) {
  for (int i = 0; i < 10; ++i) {
    auto f = page.Next();
    if (!f) return nullptr;
    auto j = json::parse(f->text(), nullptr, false);
    if (j.is_object() && j.value("type", "") == "settings") return j;
  }
  return nullptr;
}

TEST_F(Gui, ScreenshotsGoToThePicturesFolderByteForByte) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto p = Start();
  std::string image = "\x89PNG\r\n\x1a\n";
  std::mt19937 rng(3);
  while (image.size() < 5 * 1024 * 1024) image += static_cast<char>(rng());

  std::string answer = Post("/api/screenshot", image);
  ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
  fs::path stored = Body(answer);
  EXPECT_EQ(stored.parent_path(), dir / "home" / "Pictures" / "Corvane");
  EXPECT_TRUE(std::regex_match(stored.filename().string(), std::regex(R"(Corvane-\d{8}-\d{6}-\d{3}\.png)")))
      << stored;
  EXPECT_TRUE(testsupport::ReadFile(stored) == image);
  EXPECT_TRUE(p->WaitForErr("[INFO] screenshot: " + stored.string())) << p->Err();

  answer = Post("/api/screenshot", "\xff\xd8\xff\xe0 a JPEG");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(Body(answer), "not a PNG image\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(stored.parent_path()), fs::directory_iterator()), 1);
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
}

TEST_F(Gui, RestoreDefaultsKeepsThePagesInTheUsersLanguage) {
  if (testsupport::RanInOwnNamespaces()) return;
  WriteSettings({{"lang", "en"}, {"brightness", 60}, {"win_main", "10,20,500,700"}});
  auto p = Start({{"LANG", "en_GB.UTF-8"}});
  Page control("/ws?control=1");
  ASSERT_TRUE(control.ok());
  // A status shows that the program has taken the page in: what is sent from
  // then on reaches it.
  ASSERT_FALSE(control.NextStatus().is_null());

  json reset = json::parse(Body(Post("/api/settings?reset=1", "{}")));
  EXPECT_EQ(reset["lang"], "en");
  EXPECT_EQ(reset["brightness"], 100);
  EXPECT_EQ(reset["win_main"], "10,20,500,700");
  json message = NextSettings(control);
  ASSERT_TRUE(message.is_object());
  EXPECT_EQ(message["settings"]["lang"], "en");
  EXPECT_NE(Body(Request("GET", "/app")).find(R"(window.LANG="en")"), std::string::npos);

  // The page reloads when the message's language differs from its own.
  EXPECT_EQ(StatusLine(Post("/api/settings", R"({"brightness":80})")), "HTTP/1.1 200 OK");
  message = NextSettings(control);
  ASSERT_TRUE(message.is_object());
  EXPECT_EQ(message["settings"]["brightness"], 80);
  EXPECT_EQ(message["settings"]["lang"], "en");
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_EQ(json::parse(testsupport::ReadFile(DataDir() / "settings.json"))["lang"], "en");
}

// The build has no report service address (the default): a report the user
// asks for says so and names the log to send instead, and "info" tells the
// settings page that reports are not available.
TEST_F(Gui, AReportWithoutAServiceSaysWhyAndWhereTheLogIs) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto p = Start();
  std::string answer = Post("/api/report", "it froze");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(Body(answer),
            "این نسخه گزارش خطا نمی‌فرستد؛ برای گزارش مشکل، فایل گزارش برنامه را خودتان بفرستید: " +
                (DataDir() / "log.txt").string() + "\n");
  EXPECT_EQ(json::parse(Body(Post("/api/info", "")))["reports"], false);
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_EQ(testsupport::ReadFile(DataDir() / "log.txt").find("error report"), std::string::npos)
      << "nothing was tried";
}

TEST_F(Gui, FolderOpensTheFolderAndSetupRunsThisProgramThroughPkexec) {
  if (testsupport::RanInOwnNamespaces()) return;
  // Stand-ins: the opener on PATH, pkexec in place of the system's one (this
  // mount namespace is the test's own).
  fs::path bin = dir / "bin", tools = dir / "tools";
  fs::create_directories(bin);
  fs::create_directories(tools);
  WriteRecorder(bin / "xdg-open", dir / "opener.log");
  WriteRecorder(tools / "pkexec", dir / "pkexec.log");
  std::string lower = "lowerdir=" + tools.string() + ":/usr/bin";
  ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", MS_RDONLY, lower.c_str()), 0) << strerror(errno);

  auto p = Start({{"PATH", bin.string() + ":" + platform::Getenv("PATH")}});
  // Each action starts its program before it answers: once the answer is in
  // and no stand-in runs any more, every start has been noted.
  EXPECT_EQ(Body(Post("/api/folder", "")), "ok");
  EXPECT_EQ(Body(Post("/api/setup", "")), "ok");
  for (const char* standIn : {"xdg-open", "pkexec"})
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !Running(standIn); })) << standIn;
  EXPECT_EQ(Trimmed(testsupport::ReadFile(dir / "opener.log")), (dir / "home" / "Videos" / "Corvane").string());
  EXPECT_EQ(Trimmed(testsupport::ReadFile(dir / "pkexec.log")), fs::canonical(CORVANE_BINARY).string() + " setup");
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
}

}  // namespace
