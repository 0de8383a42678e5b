#include "app/gui/window/chromium_kit.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/process_info.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// This test program doubles as a stand-in browser. Started with kStandIn set,
// it never reaches the tests: it speaks the DevTools pipe (commands on
// descriptor 3, replies on 4), answering its first kLateCount commands
// kLateMs late and never answering the method named by kMute; with kFail set
// it ends at once, as a browser that finds no display does. Every start is
// noted in the file that kStandIn names.
constexpr const char* kStandIn = "CORVANE_STANDIN_BROWSER";
constexpr const char* kLateMs = "CORVANE_STANDIN_LATE_MS";
constexpr const char* kLateCount = "CORVANE_STANDIN_LATE_COUNT";
constexpr const char* kMute = "CORVANE_STANDIN_MUTE";
constexpr const char* kFail = "CORVANE_STANDIN_FAIL";

json StandInResult(const std::string& method) {
  const json bounds = {{"left", 10}, {"top", 20}, {"width", 1020}, {"height", 660}, {"windowState", "normal"}};
  if (method == "Target.getTargets") return {{"targetInfos", {{{"type", "page"}, {"targetId", "T1"}}}}};
  if (method == "Target.attachToTarget") return {{"sessionId", "S1"}};
  if (method == "Browser.getWindowForTarget") return {{"windowId", 1}, {"bounds", bounds}};
  if (method == "Browser.getWindowBounds") return {{"bounds", bounds}};
  return json::object();
}

[[noreturn]] void RunStandIn() {
  platform::File log = platform::File::Open(platform::Getenv(kStandIn), platform::File::Mode::Append).value;
  (void)log.WriteAll("started\n");  // the test sees no line when it could not be written
  if (!platform::Getenv(kFail).empty()) _exit(1);
  const int lateMs = std::atoi(platform::Getenv(kLateMs).c_str());
  const int lateCount = std::atoi(platform::Getenv(kLateCount).c_str());
  const std::string mute = platform::Getenv(kMute);
  platform::File in(3), out(4);
  std::string buffer;
  char chunk[4096];
  int seen = 0;
  for (long n; (n = in.Read(chunk, sizeof chunk)) > 0;) {
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t nul; (nul = buffer.find('\0')) != std::string::npos; buffer.erase(0, nul + 1)) {
      json cmd = json::parse(buffer.substr(0, nul));
      const std::string method = cmd.value("method", "");
      if (seen++ < lateCount) std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
      if (method == mute) continue;
      json reply = {{"id", cmd["id"]}, {"result", StandInResult(method)}};
      if (cmd.contains("sessionId")) reply["sessionId"] = cmd["sessionId"];
      (void)out.WriteAll(reply.dump() + std::string(1, '\0'));  // a host gone ends the loop at the next read
      if (method == "Browser.close") _exit(0);
    }
  }
  _exit(0);
}

const bool kIsStandIn = [] {
  if (!platform::Getenv(kStandIn).empty()) RunStandIn();
  return false;
}();

// The stand-in as the only browser on PATH, with the display named as given.
class StandInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in that ends at once leaves the commands a closed pipe.
    platform::IgnoreBrokenPipes();  // as the program does at its start
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) saved_[name] = platform::Getenv(name);
    std::filesystem::create_directories(dir_ / "bin");
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self);
    testsupport::WriteFile(dir_ / "bin" / "chromium", "#!/bin/sh\nexec '" + *self + "' \"$@\"\n");
    std::filesystem::permissions(dir_ / "bin" / "chromium", std::filesystem::perms::owner_all);
    platform::Setenv("PATH", (dir_ / "bin").string());
    platform::Setenv(kStandIn, (dir_ / "starts").string());
    platform::Setenv("DISPLAY", ":0");  // not asked: the stand-in needs none
    platform::Unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) platform::Setenv(name, value);
    for (const char* name : {kStandIn, kLateMs, kLateCount, kMute, kFail}) platform::Unsetenv(name);
  }
  int starts() {
    std::string text = testsupport::ReadFile(dir_ / "starts");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  app::KitWindowSpec spec() {
    app::KitWindowSpec s;
    s.title = "Corvane";
    s.width = 1020;
    s.height = 660;
    s.profileDir = (dir_ / "webview" / "main").string();
    s.bindings = {"nativeClose"};
    return s;
  }

  testsupport::TempDir dir_;
  std::map<std::string, std::string> saved_;
};

// A browser on a busy machine answers its first commands seconds late: the
// window still opens, as the opening has one limit as a whole. Once open,
// each command has the short limit of its own. Only the command that is
// never answered meets that limit: the stand-in's answers could miss it on a
// busy machine.
TEST_F(StandInBrowser, AnswersLateWhileOpeningStillGiveAWindow) {
  platform::Setenv(kLateMs, "3000");
  platform::Setenv(kLateCount, "2");
  platform::Setenv(kMute, "Page.bringToFront");
  app::ChromiumTimings timings;
  timings.command = 1000ms;  // shorter than the stand-in's lateness
  app::ChromiumWindowSystem kit(timings);
  auto created = kit.create(spec(), Clock::now() + testsupport::kWaitLimit);
  ASSERT_FALSE(created.err) << created.err.Message();
  auto& win = *created.value;
  EXPECT_EQ(win.bounds(), (app::rect{10, 20, 1030, 680}));
  EXPECT_FALSE(win.navigate("http://127.0.0.1:8765/app"));
  EXPECT_FALSE(win.refresh());
  win.opened();
  EXPECT_EQ(win.bringToFront().Message(), "Page.bringToFront: no answer within 1000 ms");
  EXPECT_EQ(starts(), 1);
}

// A socket that answers as a Wayland compositor would accept a client.
class FakeCompositor {
 public:
  explicit FakeCompositor(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~FakeCompositor() { close(fd_); }

 private:
  int fd_ = -1;
};

TEST_F(StandInBrowser, WithoutADisplayNoBrowserStartsAndOneThatFindsNoneSaysSo) {
  struct Case {
    const char* name;
    const char* display;
    const char* wayland;  // relative to the runtime folder
    bool browserFails;
    int starts;
    bool noDisplay;
  };
  const Case cases[] = {
      {"none named", "", "", false, 0, true},
      {"X display named but absent", ":8917", "", true, 1, true},
      {"Wayland display named but absent", "", "wayland-gone", true, 1, true},
      {"a display there, the browser fails all the same", "", "wayland-7", true, 1, false},
  };
  FakeCompositor compositor((dir_ / "wayland-7").string());
  platform::Setenv("XDG_RUNTIME_DIR", dir_.str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "starts");
    platform::Setenv("DISPLAY", c.display);
    platform::Setenv("WAYLAND_DISPLAY", c.wayland);
    platform::Setenv(kFail, c.browserFails ? "1" : "");
    app::ChromiumWindowSystem kit;
    auto created = kit.create(spec(), Clock::now() + testsupport::kWaitLimit);
    ASSERT_TRUE(created.err);
    EXPECT_EQ(created.err.Is(app::ErrNoDisplay), c.noDisplay) << created.err.Message();
    EXPECT_EQ(starts(), c.starts);
  }
}

TEST(ChromiumTimings, Defaults) {
  app::ChromiumTimings t;
  EXPECT_EQ(t.command, 5000ms);
  EXPECT_EQ(t.targetPoll, 100ms);
  EXPECT_EQ(t.exitWait, 5000ms);
}

TEST(ChromiumArgs, OneProfilePerWindowCentredWithTheTitleOnItsFirstPage) {
  platform::Setenv(app::kExtraBrowserArgsEnv, " --headless   --disable-gpu ");
  app::KitWindowSpec spec;
  spec.title = "A <b> & \"c\" — تنظیمات";
  spec.width = 900;
  spec.height = 760;
  spec.profileDir = "/data/Corvane/webview/mirror";
  auto args = app::kitBrowserArgs(spec, app::rect{100, 30, 2020, 1070});
  platform::Unsetenv(app::kExtraBrowserArgsEnv);

  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  for (const char* a : {"--remote-debugging-pipe", "--user-data-dir=/data/Corvane/webview/mirror", "--no-first-run",
                        "--password-store=basic", "--autoplay-policy=no-user-gesture-required",
                        "--window-size=900,760", "--window-position=610,170", "--headless", "--disable-gpu"})
    EXPECT_TRUE(has(a)) << a;
  // The title is markup-escaped, then percent-encoded byte by byte.
  EXPECT_EQ(args.back(),
            "--app=data:text/html;charset=utf-8,%3C%21doctype%20html%3E%3Ctitle%3EA%20%26lt%3Bb%26gt%3B%20%26amp%3B%20"
            "%26quot%3Bc%26quot%3B%20%E2%80%94%20%D8%AA%D9%86%D8%B8%DB%8C%D9%85%D8%A7%D8%AA%3C%2Ftitle%3E");

  // Without a display there is no work area: no position, the browser places it.
  auto noDisplay = app::kitBrowserArgs(spec, std::nullopt);
  EXPECT_TRUE(std::none_of(noDisplay.begin(), noDisplay.end(),
                           [](const std::string& a) { return a.rfind("--window-position", 0) == 0; }));
}

}  // namespace
