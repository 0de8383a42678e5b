// The windowed application with its native main window, a headless Chromium
// on a virtual display in the test's own namespaces: the window opens, and
// its end quits the program with nothing of the browser left behind. Without
// a display no browser starts and the program says where its pages are.
#include <algorithm>

#include "app/gui/window/chromium_kit.h"
#include "gui_process.h"
#include "platform/child_process.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "support/virtual_display.h"

namespace {

using namespace guiprocess;

// The running browser processes, lowest id first.
std::vector<int> browsers() {
  std::vector<int> pids;
  for (const auto& p : Processes())
    if (p.name.rfind("chrom", 0) == 0 && p.running) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST_F(Gui, ClosingTheMainWindowQuitsAndLeavesNoBrowser) {
  for (const char* tool : {"chromium", "Xvfb"}) ASSERT_NE(platform::LookPath(tool), "") << "needs " << tool;
  if (testsupport::RanInOwnNamespaces()) return;
  testsupport::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  auto p = Start({{"TARVEX_NOWINDOW", ""},
                  {"DISPLAY", display.name()},
                  {app::kExtraBrowserArgsEnv,
                   "--headless --disable-gpu --disable-background-networking --disable-component-update --disable-sync"}});
  // Should the test stop early, the browsers end before the program is
  // waited for: they hold its output open, which is read to its end.
  struct EndBrowsers {
    ~EndBrowsers() {
      for (int pid : browsers()) (void)platform::KillProcess(pid);  // one that ended meanwhile needs nothing
    }
  } endBrowsers;
  ASSERT_TRUE(testsupport::WaitUntil([] { return !browsers().empty(); })) << p->Err();
  auto nativeOpened = [] { return Body(Request("POST", "/api/info")).find("\"native\":true") != std::string::npos; };
  ASSERT_TRUE(testsupport::WaitUntil(nativeOpened)) << p->Err();

  // The user closing the window ends its browser.
  std::vector<int> pids = browsers();
  EXPECT_FALSE(platform::KillProcess(pids.front()));
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_NE(p->Err().find("window main closed (by app: false)"), std::string::npos) << p->Err();
  EXPECT_NE(p->Err().find("bye"), std::string::npos);
  EXPECT_TRUE(testsupport::WaitUntil([] { return browsers().empty(); }));
}

// Stand-ins for every browser the program may start, each noting its
// arguments; "chromium" then runs the real one, which finds no display.
void InstallBrowserStandIns(const fs::path& bin, const fs::path& notes) {
  fs::create_directories(bin);
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge", "xdg-open"}) {
    std::string script = "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + notes.string() + "'\n";
    if (std::string(name) == "chromium") script += "exec " + platform::LookPath("chromium") + " \"$@\"\n";
    testsupport::WriteFile(bin / name, script);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
}

TEST_F(Gui, WithoutADisplayNoWindowOpensAndThePagesAreServed) {
  ASSERT_NE(platform::LookPath("chromium"), "") << "needs chromium";
  if (testsupport::RanInOwnNamespaces()) return;
  const std::string notice =
      "no window can open without a display: the pages are served at http://127.0.0.1:8765/ "
      "(streaming software: http://127.0.0.1:8765/view)";
  struct Case {
    const char* name;
    const char* display;
    bool kitStarted;  // a display is named, so the window kit tries
  };
  const Case cases[] = {
      {"none named (su -, ssh)", "", false},
      {"named, but no server there", ":8917", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path notes = dir / (std::string("browsers-") + (c.kitStarted ? "kit" : "none"));
    InstallBrowserStandIns(dir / "bin", notes);
    auto p = Start({{"TARVEX_NOWINDOW", ""},
                    {"DISPLAY", std::string(c.display)},
                    {"WAYLAND_DISPLAY", ""},
                    {"PATH", (dir / "bin").string() + ":" + platform::Getenv("PATH")}});
    ASSERT_TRUE(p->WaitForErr(notice)) << p->Err();
    EXPECT_EQ(StatusLine(Request("GET", "/api/ping")), "HTTP/1.1 200 OK");
    // A page that comes and goes: the watchdog, which starts only once the
    // windows have been seen to (and a fallback browser started, were there
    // one), then ends the program.
    { Page page("/ws"); }
    ASSERT_TRUE(p->WaitForErr("all windows closed")) << p->Err();
    for (const char* standIn : {"chromium", "google-chrome", "microsoft-edge", "xdg-open"})
      EXPECT_TRUE(testsupport::WaitUntil([&] { return !Running(standIn); })) << standIn;
    std::string started = testsupport::ReadFile(notes);
    if (c.kitStarted) {
      EXPECT_NE(started.find("chromium --remote-debugging-pipe"), std::string::npos) << started;
      EXPECT_EQ(started.find("--app=http"), std::string::npos) << started;
      EXPECT_EQ(started.find("xdg-open"), std::string::npos) << started;
    } else {
      EXPECT_EQ(started, "");
    }
    EXPECT_EQ(p->Err().find("app window"), std::string::npos) << p->Err();
    EXPECT_EQ(p->Finish(), 0);
    EXPECT_NE(p->Err().find("bye"), std::string::npos) << p->Err();
  }
}

// A browser that never answers holds its window's opening for the whole
// budget; Ctrl+C meanwhile ends the program in order before that budget is
// spent, which the program would log.
TEST_F(Gui, AQuitWhileTheMainWindowOpensIsTakenAtOnce) {
  if (testsupport::RanInOwnNamespaces()) return;
  fs::create_directories(dir / "bin");
  testsupport::WriteFile(dir / "bin" / "chromium", "#!/bin/sh\nexec sleep 120\n");
  fs::permissions(dir / "bin" / "chromium", fs::perms::owner_all);
  auto p = Start({{"TARVEX_NOWINDOW", ""},
                  {"DISPLAY", ":8917"},
                  {"WAYLAND_DISPLAY", ""},
                  {"PATH", (dir / "bin").string() + ":" + platform::Getenv("PATH")}});
  auto browserWaits = [] {
    for (const auto& q : platform::ListOwnProcesses())
      if (q.name == "sleep") return true;
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(browserWaits)) << p->Err();
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_NE(p->Err().find("bye"), std::string::npos) << p->Err();
  EXPECT_EQ(p->Err().find("window main not ready in time"), std::string::npos) << p->Err();
}

}  // namespace
