// The windowed application with the virtual iPhone: the fake libusb-0.1 lies
// next to a copy of the program, which loads it from its own folder first.
#include "app/gui/gui_app.h"
#include "gui_process.h"
#include "e2e/console/console_fixture.h"

namespace {

using namespace guiprocess;

class Iphone : public Gui {
 protected:
  // The program and the library in a folder of their own; the clip the iPhone plays.
  std::string Prepare() {
    fs::create_directories(dir / "bin");
    fs::copy_file(CORVANE_BINARY, dir / "bin" / "corvane");
    fs::copy_file(FAKEUSB0_SCRIPTED, dir / "bin" / "libusb-0.1.so.4");
    clip_ = consoletest::WriteClipFile(dir / "clip.vip");
    return (dir / "bin" / "corvane").string();
  }
  // Status messages until one with the state comes; its message.
  nlohmann::json WaitFor(Page& control, const std::string& state) {
    auto until = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto s = control.NextStatus();
      if (s.is_null()) return nullptr;
      seen.push_back(s["state"]);
      if (s["state"] == state) return s;
    }
    return nullptr;
  }
  std::string clip_;
  std::vector<std::string> seen;
};

TEST_F(Iphone, DetectedCapturedAndAfterAnUnplugReconnected) {
  if (testsupport::RanInOwnNamespaces()) return;
  std::string program = Prepare();
  ASSERT_FALSE(clip_.empty());
  const fs::path unplug = dir / "unplug";
  auto p = Start({{"FAKE_IPHONE_CLIP", clip_}, {"FAKE_IPHONE_UNPLUG_WHEN", unplug.string()}}, program);
  Page control("/ws?control=1");
  ASSERT_TRUE(control.ok());
  auto streaming = WaitFor(control, "streaming");
  ASSERT_FALSE(streaming.is_null()) << p->Err();
  EXPECT_EQ(streaming["device"]["name"], "iPhone");
  EXPECT_EQ(streaming["device"]["serial"], "00008101-000A1B2C3D4E5F60");
  // Before the unplug: the program cannot see the device gone any earlier.
  const auto unplugged = std::chrono::steady_clock::now();
  testsupport::WriteFile(unplug, "");
  auto lost = WaitFor(control, "reconnecting");
  ASSERT_FALSE(lost.is_null()) << p->Err();
  EXPECT_EQ(lost["msg"], "");
  // The device is back a moment later; the retry comes after the settle delay.
  ASSERT_FALSE(WaitFor(control, "connecting").is_null()) << p->Err();
  EXPECT_GT(std::chrono::steady_clock::now() - unplugged, app::GuiTimings{}.iosSettle);
  ASSERT_FALSE(WaitFor(control, "streaming").is_null()) << p->Err();
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  EXPECT_NE(p->Err().find("[WARN] session: stream lost"), std::string::npos);
}

TEST_F(Iphone, StuckDeviceShowsItsAlertAndEndsAutomaticStarts) {
  if (testsupport::RanInOwnNamespaces()) return;
  std::string program = Prepare();
  auto p = Start({{"FAKE_IPHONE_CLIP", clip_}, {"FAKE_IPHONE_STUCK", "1"}}, program);
  Page control("/ws?control=1");
  ASSERT_TRUE(control.ok());
  auto error = WaitFor(control, "error");
  ASSERT_FALSE(error.is_null()) << p->Err();
  EXPECT_EQ(error["msg"], "the iPhone did not answer: it is stuck in an earlier mirroring session (restart the iPhone)");
  EXPECT_EQ(error["auto"], false);
  p->Interrupt();
  EXPECT_EQ(p->Finish(), 0);
  // The status can overtake the log line on its way out; the whole output is read once the program has ended.
  EXPECT_NE(p->Err().find("[ERROR] session: the iPhone did not answer: it is stuck"), std::string::npos);
}

}  // namespace
