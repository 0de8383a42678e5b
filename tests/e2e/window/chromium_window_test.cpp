// Windows in Debian's Chromium, run headless, on pages served by a small
// local server; a virtual X display supplies the work area that fitting needs.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/gui/window/chromium_kit.h"
#include "app/gui/window/native_windows.h"
#include "app/settings/settings_store.h"
#include "platform/child_process.h"
#include "platform/desktop.h"
#include "platform/process_info.h"
#include "platform/socket.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "support/wait_until.h"

namespace {

using testsupport::WaitUntil;

// Processes whose command line mentions the text.
int ProcessesWith(const std::string& text) {
  int n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Serves the main page's script on /app and an idle page everywhere else.
// Threads: one accepts; each connection has one of its own, since the browser
// may open a connection ahead of need and leave it idle, which must hold up
// no other. The destructor ends and joins them all; mu_ guards conns_.
class PageServer {
 public:
  PageServer() {
    auto l = platform::Listener::Listen("127.0.0.1", 0);
    EXPECT_FALSE(l.err) << l.err.Message();
    listener_ = std::move(l.value);
    accepter_ = std::thread([this] { acceptAll(); });
  }
  ~PageServer() {
    listener_.Shutdown();
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (const auto& conn : conns_) conn->Shutdown();
    }
    for (auto& t : serving_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }

 private:
  void acceptAll() {
    for (;;) {
      auto accepted = listener_.Accept();
      if (accepted.err) return;
      auto conn = std::make_shared<platform::Socket>(std::move(accepted.value));
      {
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
      }
      serving_.emplace_back([conn] { serve(*conn); });
    }
  }
  static void serve(const platform::Socket& conn) {
    std::string request;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = conn.Receive(buf, sizeof buf, deadline);
      if (n.err || n.value == 0) return;
      request.append(buf, n.value);
    }
    std::string body = request.rfind("GET /app ", 0) == 0 ? kMainPage : "<!doctype html><title>idle</title>";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)conn.SendAll({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});  // a page gone is the browser's business
  }

  // The page reloads itself once first: the functions must survive that.
  // Each step waits for the previous promise, so the last one happens only
  // when every earlier one was settled, with the value checked on the way.
  static constexpr const char* kMainPage = R"(<!doctype html><title>main</title><script>
if (!sessionStorage.getItem('reloaded')) {
  sessionStorage.setItem('reloaded', '1');
  location.reload();
} else (async () => {
  const fs = await nativeFullscreen(false);
  await nativeFit(1170, 2532, 50);
  await nativeSaveGeometry();
  if (fs === false) nativeClose();
})();
</script>)";

  platform::Listener listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::Socket>> conns_;
  std::vector<std::thread> serving_;  // the accepting thread's alone until it is joined
  std::thread accepter_;              // last: starts once everything above is ready
};

class ChromiumWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::IgnoreBrokenPipes();  // as the program does at its start
    for (const char* tool : {"chromium", "Xvfb"}) ASSERT_NE(platform::LookPath(tool), "") << "needs " << tool;
    // -noreset keeps the root window's properties between clients.
    display_ = std::make_unique<testsupport::VirtualDisplay>("1920x1080x24", std::vector<std::string>{"-noreset"});
    ASSERT_FALSE(display_->name().empty());
    savedDisplay_ = platform::Getenv("DISPLAY");
    platform::Setenv("DISPLAY", display_->name());
    platform::Setenv(app::kExtraBrowserArgsEnv,
                     "--headless --disable-gpu --no-first-run --disable-background-networking "
                     "--disable-component-update --disable-sync");
  }
  void TearDown() override {
    if (!display_) return;
    display_.reset();
    platform::Setenv("DISPLAY", savedDisplay_);
    platform::Unsetenv(app::kExtraBrowserArgsEnv);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::VirtualDisplay> display_;
  std::string savedDisplay_;
};

TEST_F(ChromiumWindows, PageFunctionsReachTheHostAndCloseOnlyTheirWindow) {
  auto store = std::make_shared<app::settingsStore>((dir_ / "settings.json").string());
  std::atomic<int> quits{0}, mirrorClosed{0};
  PageServer pages;
  app::ChromiumWindowSystem kit;
  {
    app::WindowHooks hooks;
    hooks.settings = [&] { return store; };
    hooks.mainClosedByUser = [&] { ++quits; };
    hooks.mirrorClosedByUser = [&] { ++mirrorClosed; };
    app::WindowsOptions options;
    options.baseUrl = pages.base();
    options.dataDir = dir_.str();
    options.timings.windowStart = testsupport::kWaitLimit;  // a browser starting on a busy machine
    app::NativeWindows windows(kit, hooks, options);

    ASSERT_TRUE(windows.openAppWindow("mirror"));
    ASSERT_TRUE(windows.openAppWindow("main"));
    EXPECT_TRUE(windows.nativeOpened());

    // The main page fitted its window (1020 x 660 centred on 1920 x 1080, so
    // centre 960,540), saved it, and closed itself as the user would.
    ASSERT_TRUE(WaitUntil([&] { return quits == 1; }));
    EXPECT_EQ(store->str("win_main"), "761,81,398,918");
    const std::string mainProfile = (dir_ / "webview" / "main").string();
    EXPECT_TRUE(WaitUntil([&] { return ProcessesWith(mainProfile) == 0; })) << "the main window's browser stayed";
    EXPECT_FALSE(windows.windowOpen("main"));
    EXPECT_TRUE(windows.windowOpen("mirror"));
    EXPECT_GT(ProcessesWith((dir_ / "webview" / "mirror").string()), 0);

    windows.closeNativeWindow("mirror");
    EXPECT_TRUE(WaitUntil([&] { return !windows.windowOpen("mirror"); }));
  }
  EXPECT_EQ(mirrorClosed, 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWith(dir_.str()) == 0; })) << "a browser process was left";
}

TEST_F(ChromiumWindows, TheWorkAreaIsTheDesktopsElseTheWholeScreen) {
  auto whole = platform::DesktopWorkArea();
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::make_tuple(whole->left, whole->top, whole->width, whole->height), std::make_tuple(0, 0, 1920, 1080));
  ASSERT_NE(platform::LookPath("xprop"), "") << "needs xprop (x11-utils) to publish a work area";
  auto set = testsupport::RunProcess("xprop", {"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                                               "64,0,1856,1040,0,0,1920,1080"});
  ASSERT_EQ(set.status, 0) << set.err;
  auto desk = platform::DesktopWorkArea();  // the first desktop's, as no current one is named
  ASSERT_TRUE(desk);
  EXPECT_EQ(std::make_tuple(desk->left, desk->top, desk->width, desk->height), std::make_tuple(64, 0, 1856, 1040));
}

}  // namespace
