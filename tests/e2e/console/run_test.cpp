#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "console_fixture.h"
#include "platform/socket.h"
#include "running_program.h"
#include "support/namespaces.h"
#include "support/virtual_display.h"

namespace {

using consoletest::Console;
using consoletest::Has;
using consoletest::RunningProgram;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  return out;
}


class Run : public Console {
 protected:
  // A stand-in ffplay on PATH that keeps its arguments and its input, one pair of files per start.
  std::vector<std::pair<std::string, std::string>> PlayerEnv(const std::string& devices) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "players");
    testsupport::WriteFile(dir / "bin" / "ffplay",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FFPLAY_LOG/args.$$\"\ncat > \"$FFPLAY_LOG/in.$$\"\n");
    fs::permissions(dir / "bin" / "ffplay", fs::perms::owner_all);
    auto env = Env(devices);
    env.push_back({"PATH", (dir / "bin").string() + ":/usr/bin:/bin"});
    env.push_back({"FFPLAY_LOG", (dir / "players").string()});
    return env;
  }
  // The argument lists of the players that were started.
  std::vector<std::vector<std::string>> PlayerArgs() {
    std::vector<std::vector<std::string>> out;
    for (auto& e : fs::directory_iterator(dir / "players"))
      if (e.path().filename().string().rfind("args.", 0) == 0) out.push_back(Lines(testsupport::ReadFile(e.path())));
    return out;
  }
};

TEST_F(Run, LiveWithoutFFplayEndsBeforeAnyUsbAccess) {
  auto env = Env("iphone-qt");
  env.push_back({"PATH", (dir / "nothing").string()});
  env.push_back({"FAKEUSB1_TRACE", (dir / "trace").string()});
  auto r = testsupport::RunProcess(CORVANE_BINARY, {"live", "--libusb1"}, "", env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "[FATAL] ffplay not found. Put ffplay next to corvane (see README).")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "trace"));
}

// The players get the stream: the video player's input decodes to the clip's frames.
TEST_F(Run, LiveFeedsBothPlayersAndStopsOnCtrlC) {
  auto env = PlayerEnv("iphone-qt");
  auto clip = consoletest::WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clip.empty());
  env.push_back({"FAKE_IPHONE_CLIP", clip});
  RunningProgram p({"live", "--libusb1"}, env);
  ASSERT_TRUE(p.WaitForErr("USB connection ready, waiting for ping..")) << p.Err();
  auto inputs = [&] {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir / "players"))
      if (e.path().filename().string().rfind("in.", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return fs::file_size(a) < fs::file_size(b); });
    return out;
  };
  auto soundDone = [&] {
    for (auto& f : inputs())
      if (fs::file_size(f) == consoletest::kFrames * consoletest::kPcmPerFrame) return true;
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(soundDone)) << p.Err();
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0) << p.Err();
  auto err = p.Err();
  EXPECT_TRUE(Has(err, "[INFO] Ctrl+C, stopping... (press Ctrl+C again to force)"));
  EXPECT_TRUE(Has(err, "[INFO] Stopped. Video frames: 24, audio bytes: 153600")) << err;
  EXPECT_FALSE(Has(err, "Forcing exit."));
  EXPECT_FALSE(Has(err, "Recording saved"));
  ASSERT_EQ(inputs().size(), 2u);
  fs::path videoInput;
  for (auto& e : fs::directory_iterator(dir / "players")) {
    auto name = e.path().filename().string();
    if (name.rfind("args.", 0) == 0 && Lines(testsupport::ReadFile(e.path())).size() == 26)
      videoInput = dir / "players" / ("in." + name.substr(5));
  }
  auto probe = testsupport::RunProcess("ffprobe", {"-v", "error", "-count_frames", "-f", "h264", "-show_entries",
                                                   "stream=nb_read_frames", "-of", "csv=p=0", videoInput.string()});
  EXPECT_EQ(probe.out, "24\n") << probe.err;
  auto args = PlayerArgs();
  ASSERT_EQ(args.size(), 2u);
  std::sort(args.begin(), args.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(args[0].size(), 20u);
  EXPECT_EQ(args[0][3], "-nodisp");
  EXPECT_EQ(args[1].size(), 26u);  // no display: no height
  EXPECT_EQ(args[1][4], "iPhone (Corvane)");
}

TEST_F(Run, VideoWindowTakes85PercentOfTheScreenHeight) {
  testsupport::VirtualDisplay display("1280x1000x24");
  ASSERT_FALSE(display.name().empty());
  auto env = PlayerEnv("iphone-qt");
  for (auto& [k, v] : env)
    if (k == "DISPLAY") v = display.name();
  RunningProgram p({"live", "--libusb1"}, env);
  ASSERT_TRUE(p.WaitForErr("USB connection ready")) << p.Err();
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0);
  bool found = false;
  for (auto& a : PlayerArgs())
    if (a.size() == 28) {
      found = true;
      EXPECT_EQ(a[26], "-y");
      EXPECT_EQ(a[27], "850");
    }
  EXPECT_TRUE(found);
}

// A second Ctrl+C ends the process at once, after the finish step; no frame
// came, so no file was made.
TEST_F(Run, SecondCtrlCForcesTheExit) {
  auto video = (dir / "out.h264").string(), audio = (dir / "out.wav").string();
  RunningProgram p({"record", video, audio, "--libusb1"}, Env("iphone-qt-stuck"));
  ASSERT_TRUE(p.WaitForErr("USB connection ready")) << p.Err();
  p.Interrupt();
  ASSERT_TRUE(p.WaitForErr("Ctrl+C, stopping..."));
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0);
  auto err = p.Err();
  EXPECT_TRUE(Has(err, "[WARN] Forcing exit.")) << err;
  EXPECT_EQ(err.find("Stopped. Video frames:"), err.rfind("Stopped. Video frames:"));
  EXPECT_TRUE(Has(err, "Recording to " + video + " and " + audio));
  EXPECT_TRUE(Has(err, "Stopped. Video frames: 0")) << err;
  EXPECT_FALSE(fs::exists(video));
  EXPECT_FALSE(fs::exists(audio));
}

// Ctrl+C or a termination request that comes while the run still starts,
// right after "Recording to", ends it through its finish, not by the signal.
// The start is held where it asks the display for the screen height: this
// display takes the connection and never answers until the test closes it.
// No frame came, so the earlier files at the paths stay as they were, and the
// players (which, like real ones, would outlive their input) end with the run.
TEST_F(Run, InterruptedWhileItStartsItEndsThroughItsFinish) {
  if (testsupport::RanInOwnNamespaces()) return;
  const fs::path bin = dir / "lingering";
  consoletest::WriteLingeringStandIn(bin, "ffplay");
  auto env = Env("iphone-qt");
  env.push_back({"PATH", bin.string() + ":/usr/bin:/bin"});
  for (auto& [k, v] : env)
    if (k == "DISPLAY") v = "127.0.0.1:0";  // TCP port 6000 of this test's own network
  const std::string video = (dir / "v.h264").string(), audio = (dir / "a.wav").string();
  struct Case {
    const char* name;
    bool terminate;
  };
  for (const Case& c : {Case{"Ctrl+C", false}, Case{"termination request", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(video, "earlier");
    testsupport::WriteFile(audio, "earlier sound");
    auto display = platform::Listener::Listen("127.0.0.1", 6000);
    ASSERT_TRUE(display.err.ok()) << display.err.Message();
    RunningProgram p({"live", video, audio, "--libusb1"}, env);
    ASSERT_TRUE(p.WaitForErr("Recording to " + video + " and " + audio)) << p.Err();
    auto asked = std::async(std::launch::async, [&] { return display.value.Accept(); });
    if (asked.wait_for(testsupport::kWaitLimit) != std::future_status::ready) {
      display.value.Shutdown();
      FAIL() << "the run never asked the display\n" << p.Err();
    }
    auto held = asked.get();
    ASSERT_TRUE(held.err.ok()) << held.err.Message();
    if (c.terminate) {
      p.Terminate();
    } else {
      p.Interrupt();
    }
    // Taken by the run while its start is held.
    ASSERT_TRUE(p.WaitForErr("Ctrl+C, stopping...")) << p.Err();
    held.value.Close();  // the start goes on, without the screen height
    display.value.Close();
    EXPECT_EQ(p.Finish(), 0) << p.Err();
    const std::string err = p.Err();
    size_t stopped = err.find("[INFO] Stopped. Video frames: 0");
    EXPECT_NE(stopped, std::string::npos) << err;
    EXPECT_EQ(err.rfind("Stopped. Video frames:"), err.find("Stopped. Video frames:")) << err;
    EXPECT_EQ(testsupport::ReadFile(video), "earlier");
    EXPECT_EQ(testsupport::ReadFile(audio), "earlier sound");
    EXPECT_EQ(consoletest::StandInsRunning(bin), 0u) << "a player outlived the run";
  }
}

// Forced out (Ctrl+C twice while the device holds the capture), the run ends
// its players and the relay too, though it does not wait for the capture.
TEST_F(Run, AForcedExitEndsThePlayersAndTheRelay) {
  if (testsupport::RanInOwnNamespaces()) return;
  const fs::path bin = dir / "lingering";
  for (const char* name : {"ffplay", "ffmpeg"}) consoletest::WriteLingeringStandIn(bin, name);
  auto env = Env("iphone-qt-stuck");
  env.push_back({"PATH", bin.string() + ":/usr/bin:/bin"});
  RunningProgram p({"--obs", "live", "--libusb1"}, env);
  ASSERT_TRUE(p.WaitForErr("USB connection ready")) << p.Err();
  // Two players and the relay.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return consoletest::StandInsRunning(bin) == 3; }))
      << consoletest::StandInsRunning(bin);
  p.Interrupt();
  ASSERT_TRUE(p.WaitForErr("Ctrl+C, stopping...")) << p.Err();
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0) << p.Err();
  EXPECT_TRUE(Has(p.Err(), "[WARN] Forcing exit.")) << p.Err();
  EXPECT_EQ(consoletest::StandInsRunning(bin), 0u) << "a player or the relay outlived the run";
}

// The capture cannot finish its orderly stop (the device takes no data): 7 s after Ctrl+C the process ends anyway.
TEST_F(Run, CtrlCForcesTheExitAfterSevenSeconds) {
  RunningProgram p({"record", (dir / "a.h264").string(), (dir / "a.wav").string(), "--libusb1"},
                   Env("iphone-qt-stuck"));
  ASSERT_TRUE(p.WaitForErr("USB connection ready")) << p.Err();
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0);
  auto err = p.Err();
  EXPECT_TRUE(Has(err, "[WARN] Forcing exit.")) << err;
  EXPECT_FALSE(Has(err, "Closing usb interface"));
  EXPECT_FALSE(fs::exists(dir / "a.wav"));
}

// The video player ending by itself (its window closed) stops the capture like Ctrl+C.
TEST_F(Run, ClosingTheVideoWindowStopsTheCapture) {
  auto env = PlayerEnv("iphone-qt");
  // The video player (its fourth argument is "-window_title") closes once the
  // picture has begun to come.
  testsupport::WriteFile(dir / "bin" / "ffplay",
                         "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FFPLAY_LOG/args.$$\"\n"
                         "if [ \"$4\" = -window_title ]; then head -c 1 > /dev/null; exit 0; fi\n"
                         "cat > \"$FFPLAY_LOG/in.$$\"\n");
  auto clip = consoletest::WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clip.empty());
  env.push_back({"FAKE_IPHONE_CLIP", clip});
  RunningProgram p({"live", "--libusb1"}, env);
  ASSERT_TRUE(p.WaitForErr("Stopped. Video frames:")) << p.Err();
  EXPECT_EQ(p.Finish(), 0);
  auto err = p.Err();
  EXPECT_TRUE(Has(err, "[INFO] Video window closed, stopping...")) << err;
  EXPECT_TRUE(Has(err, "Closing usb interface"));
  EXPECT_FALSE(Has(err, "Ctrl+C, stopping"));
  EXPECT_EQ(PlayerArgs().size(), 2u);
}

TEST_F(Run, ObsFeedsTheRelayOnly) {
  RunningProgram p({"obs", "--libusb1"}, PlayerEnv("iphone-qt"));
  ASSERT_TRUE(p.WaitForErr("USB connection ready")) << p.Err();
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0);
  auto err = p.Err();
  EXPECT_TRUE(Has(err, "OBS output: in OBS add a Media Source")) << err;
  EXPECT_TRUE(Has(err, "Stopped. Video frames: 0, audio bytes: 0"));
  EXPECT_FALSE(Has(err, "Recording"));
  EXPECT_TRUE(PlayerArgs().empty());
}

}  // namespace
