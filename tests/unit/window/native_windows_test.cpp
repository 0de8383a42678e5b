/*
 * Drives NativeWindows against a fake window kit, checking which page, size, title and profile
 * each window opens with, how saved geometry is read and written, how page calls such as full
 * screen, fit, save and close act, and how user and application closes differ. The Windows fixture
 * builds NativeWindows lazily, so a test sets options_ and the settings store first and then calls
 * windows(). Its hooks count status pushes, mirror closes and quits, and they hand out the store
 * only while haveApp_ is true. Tests that start geometryLoop run it on their own thread and must
 * call stop() before joining it.
 */
#include "app/gui/window/native_windows.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/settings/settings_store.h"
#include "fake_window_system.h"
#include "platform/thread_name.h"
#include "support/proc_counts.h"
#include "support/temp_dir.h"
#include "xlog/xlog.h"

namespace {

using app::rect;
using app::WindowState;
using fakekit::FakeKit;
using fakekit::WaitUntil;
using namespace std::chrono_literals;

// Compares whole entries, so "state 1" does not match an entry that only contains it.
bool Has(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

class Windows : public ::testing::Test {
 protected:
  // dir_ is declared before store_, so the temporary directory exists before the store's file path
  // is built from it.
  Windows() : store_(std::make_shared<app::settingsStore>((dir_ / "settings.json").string())) {}

  // Made on first use, so a test can set options first.
  app::NativeWindows& windows() {
    if (!windows_) {
      app::WindowHooks hooks;
      // haveApp_ is read on every call, so a test can clear it later to act as if the application
      // is gone.
      hooks.settings = [this] { return haveApp_ ? store_ : nullptr; };
      hooks.pushStatus = [this] { ++pushes_; };
      hooks.mirrorClosedByUser = [this] { ++mirrorClosed_; };
      hooks.mainClosedByUser = [this] { ++quits_; };
      options_.dataDir = dir_.str();
      options_.baseUrl = "http://127.0.0.1:8765";
      windows_ = std::make_unique<app::NativeWindows>(kit_, hooks, options_);
    }
    return *windows_;
  }
  // The state after every window's thread has finished.
  void tearDownWindows() { windows_.reset(); }

  testsupport::TempDir dir_;
  FakeKit kit_;
  std::shared_ptr<app::settingsStore> store_;
  bool haveApp_ = true;
  app::WindowsOptions options_;
  // Atomic because window threads, not only the test thread, run the hooks; tests poll these
  // counters with WaitUntil.
  std::atomic<int> pushes_{0}, mirrorClosed_{0}, quits_{0};
  // Declared last, so it is destroyed first, while kit_, store_ and dir_ still exist.
  std::unique_ptr<app::NativeWindows> windows_;
};

TEST(WindowsTimings, Defaults) {
  app::WindowsTimings t;
  EXPECT_EQ(t.geometryPeriod, 2000ms);
  EXPECT_EQ(t.windowStart, 30000ms);
}

TEST_F(Windows, TheThreeWindowsOpenWithTheirPagesSizesAndProfiles) {
  store_->merge({{"lang", "en"}});
  struct Case {
    const char* asked;
    const char* name;
    const char* page;
    const char* title;
    int w, h;
  };
  // The third case asks for a name that is neither mirror nor settings, and it opens main.
  const Case cases[] = {
      {"mirror", "mirror", "/", "Corvane", 900, 760},
      {"settings", "settings", "/settings", "Corvane — Settings", 880, 680},
      {"anything", "main", "/app", "Corvane", 1020, 660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(windows().openAppWindow(c.asked));
    auto w = kit_.window(c.name);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.title, c.title);
    EXPECT_EQ(w->spec.width, c.w);
    EXPECT_EQ(w->spec.height, c.h);
    // Each window gets its own profile under dataDir/webview/<name>.
    EXPECT_EQ(w->spec.profileDir, (dir_ / "webview" / c.name).string());
    EXPECT_EQ(w->spec.bindings, app::pageFunctionNames());
    EXPECT_TRUE(Has(w->log(), std::string("navigate http://127.0.0.1:8765") + c.page));
    EXPECT_TRUE(windows().windowOpen(c.name));
  }
  EXPECT_TRUE(windows().nativeOpened());
  // Three windows were opened, yet only one status push happened.
  EXPECT_EQ(pushes_, 1);  // the status goes out after the mirror window opened
}

TEST_F(Windows, SettingsTitleIsPersianUnlessTheLanguageIsEnglish) {
  ASSERT_TRUE(windows().openAppWindow("settings"));
  // No "lang" was stored here, so the title is not the English one.
  EXPECT_EQ(kit_.window("settings")->spec.title, "Corvane — تنظیمات");
}

TEST_F(Windows, AskingForAnOpenWindowRestoresAndRaisesIt) {
  ASSERT_TRUE(windows().openAppWindow("main"));
  auto w = kit_.window("main");
  w->userState(WindowState::Minimized);
  // "show" names no particular window, and the minimised main window is the one brought back; no
  // second window is made.
  ASSERT_TRUE(windows().openAppWindow("show"));
  EXPECT_EQ(kit_.windows().size(), 1u);
  auto log = w->log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "state 0");  // restored, then raised
  EXPECT_EQ(log.back(), "front");
}

TEST_F(Windows, OnlyTheFirstMainWindowOpensMinimised) {
  options_.startMinimized = true;
  ASSERT_TRUE(windows().openAppWindow("main"));
  EXPECT_TRUE(Has(kit_.window("main")->log(), "state 1"));
  // The kit keeps the closed window, which is why two windows are counted next.
  windows().closeNativeWindow("main");
  ASSERT_TRUE(WaitUntil([&] { return !windows().windowOpen("main"); }));
  ASSERT_TRUE(windows().openAppWindow("main"));
  ASSERT_EQ(kit_.windows().size(), 2u);
  EXPECT_FALSE(Has(kit_.window("main")->log(), "state 1"));
}

TEST_F(Windows, SavedGeometryDecidesSizeAndPlace) {
  // The mirror's saved width of 150 is below the minimum of 200; main's negative x is valid, as
  // for a monitor left of the primary one.
  store_->merge({{"win_mirror", "120,80,150,760"}, {"win_main", "-1800,40,1000,700"}});
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  auto mirror = kit_.window("mirror");
  EXPECT_EQ(mirror->spec.width, 900);  // width 150 is not valid: the default size, centred
  EXPECT_EQ(mirror->spec.height, 760);
  // rfind at position 0 tests for a prefix: no entry may start with "bounds", meaning the invalid
  // geometry was never applied.
  for (auto& entry : mirror->log()) EXPECT_EQ(entry.rfind("bounds", 0), std::string::npos) << entry;

  ASSERT_TRUE(windows().openAppWindow("main"));
  auto main = kit_.window("main");
  EXPECT_EQ(main->spec.width, 1000);
  // Width and height become far edges: -1800 + 1000 = -800 and 40 + 700 = 740.
  EXPECT_TRUE(Has(main->log(), "bounds -1800,40,-800,740"));
}

TEST_F(Windows, NothingIsReadOrSavedWithRememberPosOffOrWithoutTheApplication) {
  options_.timings.geometryPeriod = 10ms;
  // With rememberPos false, the saved value is neither used (the width stays 1020) nor
  // overwritten.
  store_->merge({{"win_main", "10,10,700,500"}, {"rememberPos", false}});
  ASSERT_TRUE(windows().openAppWindow("main"));
  auto w = kit_.window("main");
  EXPECT_EQ(w->spec.width, 1020);
  std::thread loop([&] { windows().geometryLoop(); });
  w->userMove(rect{300, 300, 1000, 900});
  // The store is only read after this check, so a save, had one been going to happen, would
  // already have been made.
  EXPECT_TRUE(w->geometryPassed());
  EXPECT_EQ(store_->str("win_main"), "10,10,700,500");
  windows().stop();
  loop.join();

  haveApp_ = false;
  // With the settings hook returning null, there is nothing to read, so the result is invalid.
  EXPECT_FALSE(windows().savedGeometry("main").valid);
}

TEST_F(Windows, TheGeometryLoopSavesAMovedWindowButNotInFullScreenOrMinimised) {
  options_.timings.geometryPeriod = 10ms;
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  auto w = kit_.window("mirror");
  std::thread loop([&] { windows().geometryLoop(); });
  // A new window is saved at the first tick.
  EXPECT_TRUE(WaitUntil([&] { return store_->str("win_mirror") == app::formatGeometry(w->where()); }));
  w->userMove(rect{50, 60, 950, 820});
  // The stored text holds width and height, not far edges: 950 - 50 = 900 and 820 - 60 = 760.
  EXPECT_TRUE(WaitUntil([&] { return store_->str("win_mirror") == "50,60,900,760"; }));

  w->call("nativeFullscreen", {true});
  w->userMove(rect{0, 0, 1920, 1080});
  EXPECT_TRUE(w->geometryPassed());
  EXPECT_EQ(store_->str("win_mirror"), "50,60,900,760");
  w->call("nativeFullscreen", {false});

  w->userState(WindowState::Minimized);
  // A minimised window can report far-off coordinates like these, and they must not replace the
  // saved rectangle.
  w->userMove(rect{-32000, -32000, -31840, -31970});
  EXPECT_TRUE(w->geometryPassed());
  EXPECT_EQ(store_->str("win_mirror"), "50,60,900,760");
  windows().stop();
  loop.join();
}

TEST_F(Windows, FullScreenTwiceThenOffReturnsToTheFirstRectangle) {
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  auto w = kit_.window("mirror");
  w->userMove(rect{40, 50, 940, 810});
  EXPECT_EQ(w->call("nativeFullscreen", {true}), true);
  w->userMove(rect{0, 0, 1920, 1080});  // what full screen looks like from outside
  // The second request must not remember the full-screen rectangle as the one to return to.
  EXPECT_EQ(w->call("nativeFullscreen", {true}), true);
  EXPECT_EQ(w->call("nativeFullscreen", {false}), false);
  // Turning full screen off restores the rectangle from before the first request.
  EXPECT_EQ(w->where(), (rect{40, 50, 940, 810}));
  auto log = w->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "state 3"), 1);
}

TEST_F(Windows, FitResizesUnlessMaximisedOrInFullScreen) {
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  auto w = kit_.window("mirror");
  w->userMove(rect{500, 100, 1400, 860});  // centre 950, 480
  EXPECT_EQ(w->call("nativeFit", {1170, 2532, 50}), nullptr);
  // Fitting gives a 382 x 884 window around the old centre: 950 - 191 = 759, 480 - 442 = 38, 950 +
  // 191 = 1141, 38 + 884 = 922.
  EXPECT_EQ(w->where(), (rect{759, 38, 1141, 922}));

  w->call("nativeFit", {1170, 2532, 50}, 1.5);  // the page's pixel ratio scales the frame and the minimum
  EXPECT_EQ(w->where().width(), 564);

  w->userState(WindowState::Maximized);
  rect before = w->where();
  w->call("nativeFit", {2532, 1170, 50});
  // A maximised window keeps its rectangle.
  EXPECT_EQ(w->where(), before);
  w->userState(WindowState::Normal);
  w->call("nativeFullscreen", {true});
  before = w->where();
  w->call("nativeFit", {2532, 1170, 50});
  EXPECT_EQ(w->where(), before);
}

TEST_F(Windows, ClosedByTheUserRunsOnCloseClosedByTheApplicationDoesNot) {
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  ASSERT_TRUE(windows().openAppWindow("main"));
  // end() plays the user closing the window, so the mirrorClosedByUser hook runs on that window's
  // thread.
  kit_.window("mirror")->end();  // the user's close
  ASSERT_TRUE(WaitUntil([&] { return mirrorClosed_ == 1; }));
  EXPECT_FALSE(windows().windowOpen("mirror"));
  EXPECT_TRUE(windows().windowOpen("main"));

  ASSERT_TRUE(windows().openAppWindow("mirror"));
  auto w = kit_.window("mirror");
  w->userMove(rect{70, 80, 970, 840});
  windows().closeNativeWindow("mirror");
  EXPECT_TRUE(Has(w->log(), "close"));
  // Closing by the application saves first: 70,80,970,840 is stored as 900 x 760.
  EXPECT_EQ(store_->str("win_mirror"), "70,80,900,760");
  ASSERT_TRUE(WaitUntil([&] { return !windows().windowOpen("mirror"); }));
  // Destroying NativeWindows closes main and joins every window thread, so the counters below are
  // final.
  tearDownWindows();  // every window thread has ended
  EXPECT_EQ(mirrorClosed_, 1);
  EXPECT_EQ(quits_, 0);  // the main window too was closed by the application
}

TEST_F(Windows, ThePageSavesTheGeometryNow) {
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  auto w = kit_.window("mirror");
  w->userMove(rect{70, 80, 970, 840});
  w->call("nativeSaveGeometry", nlohmann::json::array());
  EXPECT_EQ(store_->str("win_mirror"), "70,80,900,760");
}

TEST_F(Windows, NativeCloseSavesThenClosesThatWindowAsTheUserWould) {
  ASSERT_TRUE(windows().openAppWindow("main"));
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  auto main = kit_.window("main");
  main->userMove(rect{10, 20, 1030, 680});
  // A close asked for by the page counts as the user's: quits_ rises and only main closes.
  main->call("nativeClose", nlohmann::json::array());
  ASSERT_TRUE(WaitUntil([&] { return quits_ == 1; }));
  // 1030 - 10 = 1020 and 680 - 20 = 660.
  EXPECT_EQ(store_->str("win_main"), "10,20,1020,660");
  EXPECT_TRUE(windows().windowOpen("mirror"));
  EXPECT_FALSE(Has(kit_.window("mirror")->log(), "close"));
}

TEST_F(Windows, MirrorOpensAboveOthersWhenTopmostIsOn) {
  store_->merge({{"topmost", true}});
  ASSERT_TRUE(windows().openAppWindow("mirror"));
  // Topmost is the last step of opening the mirror.
  EXPECT_EQ(kit_.window("mirror")->log().back(), "topmost 1");
  windows().setTopmostAll(false);
  EXPECT_EQ(kit_.window("mirror")->log().back(), "topmost 0");
}

TEST_F(Windows, NativeOpenOpensTheOtherWindowWithoutHoldingThePage) {
  ASSERT_TRUE(windows().openAppWindow("main"));
  // While held, the fake kit keeps the window being made, so creating() stays at 1 until
  // release().
  kit_.hold();
  EXPECT_EQ(kit_.window("main")->call("nativeOpen", {"settings"}), nullptr);  // settled while settings is still being made
  ASSERT_TRUE(WaitUntil([&] { return kit_.creating() == 1; }));
  kit_.release();
  EXPECT_TRUE(WaitUntil([&] { return windows().windowOpen("settings"); }));
}

TEST_F(Windows, ASecondOpenJoinsTheFirstAndACloseCancelsIt) {
  kit_.hold();
  auto first = std::async(std::launch::async, [&] { return windows().openAppWindow("mirror"); });
  ASSERT_TRUE(WaitUntil([&] { return kit_.creating() == 1; }));
  auto second = std::async(std::launch::async, [&] {
    platform::NameThisThread("second open");
    return windows().openAppWindow("mirror");
  });
  // Asleep while the first is still being made: it waits for that one.
  EXPECT_TRUE(WaitUntil([] { return testsupport::ThreadAsleep("second open"); }));
  EXPECT_EQ(kit_.creating(), 1);
  kit_.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(kit_.windows().size(), 1u);
  // No raise was logged, so the second call waited for the first rather than treating the window
  // as already open.
  EXPECT_FALSE(Has(kit_.window("mirror")->log(), "front")) << "the second found it made, not on its way";

  kit_.hold();
  auto third = std::async(std::launch::async, [&] { return windows().openAppWindow("main"); });
  ASSERT_TRUE(WaitUntil([&] { return kit_.creating() == 1; }));
  // Closing a window that is still being made makes its pending open return false.
  windows().closeNativeWindow("main");
  EXPECT_FALSE(third.get());
  kit_.release();
  // The window made after all is closed at once, on the application's behalf.
  ASSERT_TRUE(WaitUntil([&] { return kit_.window("main") && Has(kit_.window("main")->log(), "close"); }));
  EXPECT_FALSE(windows().windowOpen("main"));
  tearDownWindows();
  EXPECT_EQ(quits_, 0);
}

// The log lines, for the reasons a window did not open.
class LogLines : public xlog::Writer {
 public:
  // Window threads may log at the same time as the test reads, so every access holds mu_.
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  bool has(const std::string& part) {
    std::lock_guard lock(mu_);
    return text_.find(part) != std::string::npos;
  }
  size_t count(const std::string& part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Searching resumes after each match, so overlapping matches are counted once.
    for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(Windows, AWindowThatCannotOpenIsNoneAndItsReasonIsLogged) {
  auto log = std::make_shared<LogLines>();
  xlog::SetOutput(log);
  // 50 ms appears in the message below as "0.05 s".
  options_.timings.windowStart = 50ms;
  kit_.hold();
  EXPECT_FALSE(windows().openAppWindow("main"));
  EXPECT_FALSE(windows().nativeOpened());
  EXPECT_TRUE(WaitUntil([&] { return log->has("window kit: window main could not open within 0.05 s: no answer"); }));
  kit_.release();
  // A fresh host with the usual limit: the next open must not race the
  // thread of the window that did not open.
  tearDownWindows();
  // A default-constructed WindowsTimings supplies the usual start limit.
  options_.timings.windowStart = app::WindowsTimings{}.windowStart;
  // With no argument, the failure is logged as "browser missing".
  kit_.failCreation();
  EXPECT_FALSE(windows().openAppWindow("main"));
  EXPECT_TRUE(log->has("window kit: window main could not open: browser missing"));
  // An error wrapping ErrNoDisplay gets a message pointing to the served pages at baseUrl instead.
  kit_.failCreation(util::Wrapf(app::ErrNoDisplay, "no display: browser connection closed"));
  EXPECT_FALSE(windows().openAppWindow("settings"));
  EXPECT_TRUE(log->has("no window can open without a display: the pages are served at http://127.0.0.1:8765/ "
                       "(streaming software: http://127.0.0.1:8765/view)"));
  EXPECT_FALSE(windows().openAppWindow("settings"));
  // The no-display message appears once even after two failed opens.
  EXPECT_EQ(log->count("no window can open without a display"), 1u);
  EXPECT_FALSE(windows().windowOpen("main"));
  EXPECT_FALSE(windows().nativeOpened());
  // Logging goes back to file descriptor 2, so later tests do not write into this buffer.
  xlog::SetOutput(std::make_shared<xlog::FdWriter>(2));
}

}  // namespace
