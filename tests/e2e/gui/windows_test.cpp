// The windowed application with its native main window, a headless Chromium
// in the test's own namespaces: the window opens, and its end quits the
// program with nothing of the browser left behind.
#include <algorithm>
#include <fstream>

#include "app/gui/window/chromium_kit.h"
#include "gui_process.h"
#include "platform/child_process.h"
#include "platform/processes.h"

namespace {

using namespace guiprocess;

// A browser that ended but whose parent has not collected it yet (the test
// leads its PID namespace, so orphans come to it) counts as gone.
bool zombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// The live browser processes, lowest id first.
std::vector<int> browsers() {
  std::vector<int> pids;
  for (const auto& p : platform::ListOwnProcesses())
    if (p.name.rfind("chrom", 0) == 0 && !zombie(p.pid)) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST_F(Gui, ClosingTheMainWindowQuitsAndLeavesNoBrowser) {
  if (platform::LookPath("chromium").empty()) GTEST_SKIP() << "needs chromium";
  if (testsupport::RanInOwnNamespaces()) return;
  auto p = Start({{"TARVEX_NOWINDOW", ""},
                  {app::kExtraBrowserArgsEnv,
                   "--headless --disable-gpu --disable-background-networking --disable-component-update --disable-sync"}});
  ASSERT_TRUE(testsupport::WaitUntil([] { return !browsers().empty(); }, 30s)) << p->Err();
  auto nativeOpened = [] { return Body(Request("POST", "/api/info")).find("\"native\":true") != std::string::npos; };
  ASSERT_TRUE(testsupport::WaitUntil(nativeOpened, 60s)) << p->Err();

  // The user closing the window ends its browser.
  std::vector<int> pids = browsers();
  EXPECT_FALSE(platform::KillProcess(pids.front()));
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_NE(p->Err().find("window main closed (by app: false)"), std::string::npos) << p->Err();
  EXPECT_NE(p->Err().find("bye"), std::string::npos);
  EXPECT_TRUE(testsupport::WaitUntil([] { return browsers().empty(); }, 10s));
}

}  // namespace
