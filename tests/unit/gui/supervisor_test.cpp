// The supervisor and the capture results over a scripted device port and a
// manual clock: plug-in delays, back-off, suspension, the states shown.
#include <thread>

#include "gui_fixture.h"

namespace {

using namespace guitest;

// A device already present at the first pass starts at once. A device of each kind plugged in
// later waits its settle time, 7000 ms for iOS and 2000 ms for Android. It starts only once now is
// past nextTry, so exactly the delay is not enough and one more millisecond is.
TEST_F(GuiApp, DevicePresentAtStartStartsAtOnceAndOnePluggedInLaterAfterItsDelay) {
  SetIphone();
  Capture();
  EXPECT_EQ(App().read().state, "connecting");
  EXPECT_EQ(App().read().kind, "ios");
  EndWith({});
  EXPECT_EQ(App().read().state, "waiting");

  struct Case {
    const char* kind;
    std::chrono::milliseconds delay;
  } cases[] = {{"ios", 7000ms}, {"android", 2000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Unplug();
    App().superviseOnce();  // gone
    {
      std::lock_guard lock(port->mu);
      if (std::string(c.kind) == "ios") port->ios = screencapture::DeviceInfo{"iPhone", "S1", 0x12a8};
      else port->android = {"Pixel", 2};
    }
    int before = port->Captures();
    App().superviseOnce();  // newly plugged
    EXPECT_EQ(WaitLeft(), c.delay);
    Advance(c.delay);
    App().superviseOnce();  // not after the time yet
    EXPECT_EQ(port->Captures(), before);
    Advance(1ms);
    // Running waits for a capture beyond this count, which is the one the next pass should start.
    captures_ = before;
    App().superviseOnce();
    ASSERT_TRUE(Running());
    EXPECT_EQ(App().read().kind, c.kind);
    EndWith({});
  }
}

TEST_F(GuiApp, FailuresBackOffAndAStreamedCaptureResetsTheCount) {
  SetIphone();
  const util::Error boom("boom");
  // The waits follow step times failures plus extra: 3000·1+1000 = 4000, 3000·2+1000 = 7000 and
  // 3000·3+1000 = 10000. Advancing one millisecond past each wait lets the next Capture start.
  for (auto wait : {4000ms, 7000ms, 10000ms}) {
    Capture();
    EndWith(boom);
    EXPECT_EQ(WaitLeft(), wait);
    EXPECT_EQ(App().read().state, "error");
    EXPECT_EQ(App().read().msg, "boom");
    Advance(wait + 1ms);
  }
  EXPECT_EQ(App().read().failures, 3);
  // Streamed, then failed: the count starts again.
  Capture();
  // A counted frame seen by statsTick marks the capture as streamed, so its later failure counts
  // as the first again.
  env.sink->CountFrame();
  App().statsTick();
  EXPECT_EQ(App().read().state, "streaming");
  EndWith(boom);
  EXPECT_EQ(App().read().failures, 1);
  EXPECT_EQ(WaitLeft(), 4000ms);
  // Ten failures and more wait 31 s.
  for (int i = 0; i < 11; ++i) {
    // 40 s is longer than any wait, which is at most 31 s.
    Advance(40000ms);
    Capture();
    EndWith(boom);
  }
  // The count is now 12, and 3000·12+1000 would be 37000, so the wait is the cap of 30000 plus the
  // extra 1000.
  EXPECT_EQ(WaitLeft(), 31000ms);
  app.reset();  // the last capture thread has reported
  // Every failure reaches reportError: 3, then 1, then 11.
  ASSERT_EQ(Reports().size(), 15u);
  EXPECT_EQ(Reports()[0].kind, "ios");
  EXPECT_EQ(Reports()[0].text, "boom");
  EXPECT_EQ(Reports()[0].device, "iPhone");
}

// Auto-connect is set after the capture starts, so the ending reads the new value. A stop waits
// 1000 ms and a lost iOS device its 7000 ms settle time. A stuck device waits the first back-off
// of 4000 ms, suspends automatic starts and is the only result reported. Status shows auto only
// when it is on and not suspended, and each ended capture closes the mirror window.
TEST_F(GuiApp, CaptureResultsGiveTheirStatesWaitsAndReports) {
  struct Case {
    const char* name;
    util::Error result;
    bool autoConnect;
    std::string state, msg;
    std::chrono::milliseconds wait;
    bool suspended, reported;
  } cases[] = {
      {"stopped", {}, true, "waiting", "", 1000ms, false, false},
      {"stopped, auto off", {}, false, "idle", "", 1000ms, false, false},
      {"lost", screencapture::ErrDeviceLost, true, "reconnecting", "", 7000ms, false, false},
      {"lost, auto off", screencapture::ErrDeviceLost, false, "error", "connection to the device was lost", 7000ms,
       false, false},
      {"stuck", screencapture::ErrDeviceStuck, true, "error", screencapture::ErrDeviceStuck.Message(), 4000ms, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, so failure counts and suspension do not carry over.
    app.reset();
    {
      std::lock_guard lock(reportsMu);
      reports.clear();
    }
    settings->merge({{"autoConnect", true}});
    SetIphone();
    Capture();
    settings->merge({{"autoConnect", c.autoConnect}});
    EndWith(c.result);
    auto s = App().read();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.msg, c.msg);
    EXPECT_EQ(WaitLeft(), c.wait);
    EXPECT_EQ(s.userStopped, c.suspended);
    EXPECT_EQ(App().status()["auto"], c.autoConnect && !c.suspended);
    app.reset();  // the capture thread's last steps are done
    EXPECT_EQ(Reports().size(), c.reported ? 1u : 0u);
    ASSERT_FALSE(windows->Closed().empty());
    EXPECT_EQ(windows->Closed().back(), "mirror");
  }
}

// A lost Android device waits the 2000 ms Android settle time. ErrStopped ends in idle, with
// automatic starts suspended and no report, so a pass a minute later starts nothing.
TEST_F(GuiApp, LostPhoneRetriesAfterTwoSecondsAndAStopOnThePhoneSuspends) {
  {
    std::lock_guard lock(port->mu);
    port->android = {"Pixel", 2};
  }
  Capture();
  EndWith(aoa::ErrDisconnected);
  EXPECT_EQ(App().read().state, "reconnecting");
  EXPECT_EQ(WaitLeft(), 2000ms);
  Advance(2001ms);
  Capture();
  EndWith(aoa::ErrStopped);
  EXPECT_EQ(App().read().state, "idle");
  EXPECT_TRUE(App().read().userStopped);
  EXPECT_TRUE(Reports().empty());
  Advance(60000ms);
  App().superviseOnce();
  EXPECT_FALSE(App().read().running);
  // Unplugged: the next pass resumes automatic starts.
  Unplug();
  App().superviseOnce();
  EXPECT_EQ(App().read().state, "waiting");
  EXPECT_FALSE(App().read().userStopped);
}

TEST_F(GuiApp, StopActionSuspendsWithoutReportAndStartActionResumes) {
  SetIphone();
  Capture();
  App().userStop();
  ASSERT_TRUE(Ended());
  EXPECT_EQ(App().read().state, "idle");
  EXPECT_TRUE(Reports().empty());
  Advance(60000ms);
  App().superviseOnce();
  EXPECT_FALSE(App().read().running);
  // userStart starts a capture at once, without waiting for a supervisor pass.
  App().userStart();
  ASSERT_TRUE(Running());
  EXPECT_EQ(App().read().state, "connecting");
  App().userStart();  // a second start while one runs starts nothing
  // One capture comes from Capture and one from the first userStart.
  EXPECT_EQ(port->Captures(), 2);
}

// Each capture that ends without a frame raises silentFails and copies the port's conflicting
// programs into the state, starting with the first such failure. One streamed capture resets the
// count, and status then shows conflicts as null.
TEST_F(GuiApp, SilentCapturesCountAndConflictsAreListedUntilOneStreams) {
  SetIphone();
  {
    std::lock_guard lock(port->mu);
    port->conflicts = {"AirServer"};
  }
  for (int i = 1; i <= 2; ++i) {
    Capture();
    EndWith(util::Error("the iPhone did not answer"));
    EXPECT_EQ(App().read().silentFails, i);
    EXPECT_EQ(App().read().conflicts, std::vector<std::string>{"AirServer"});
    Advance(60000ms);
  }
  EXPECT_EQ(App().status()["conflicts"], nlohmann::json::array({"AirServer"}));
  Capture();
  env.sink->CountFrame();
  App().statsTick();
  EndWith({});
  EXPECT_EQ(App().read().silentFails, 0);
  EXPECT_TRUE(App().status()["conflicts"].is_null());
}

TEST_F(GuiApp, DriverProblemsBecomeTheirTexts) {
  SetIphone();
  {
    std::lock_guard lock(port->mu);
    port->foreign = {"USB\\VID_05AC&PID_12A8\\S1||libusbk"};
  }
  // A foreign driver entry stops the pass before any capture. Nothing runs, so Ended holds at
  // once, and the message quotes the entry.
  App().superviseOnce();
  ASSERT_TRUE(Ended());
  EXPECT_EQ(port->Captures(), 0);
  EXPECT_EQ(App().read().msg,
            "the iPhone's kernel driver was replaced by another program (USB\\VID_05AC&PID_12A8\\S1||libusbk): repair "
            "its USB access (corvane setup)");
  {
    std::lock_guard lock(port->mu);
    port->foreign.clear();
    port->driverState = "missing";
  }
  Advance(60000ms);
  Capture();
  EndWith(util::Error("the iPhone did not answer"));
  // With driverState "missing", a capture that gets no answer is explained by the missing USB
  // access instead.
  EXPECT_EQ(App().read().msg,
            "the iPhone has no USB access for screen capture: repair it (corvane setup)");
}

TEST_F(GuiApp, AndroidWithoutDriverAndAppleWithoutFilterShowErrorsUntilTheFilterCheckAllows) {
  {
    std::lock_guard lock(port->mu);
    port->android = {"Galaxy", 1};
  }
  // An Android presence with 1 as its second value shows the access error with the device's name,
  // and appleWithoutFilter is not called while an Android device is present.
  App().superviseOnce();
  auto s = App().read();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.msg, "android: the phone is connected, but USB access to it has not been granted yet (udev rule)");
  ASSERT_TRUE(s.device);
  EXPECT_EQ(s.device->Name, "Galaxy");
  EXPECT_EQ(port->filterChecks, 0);

  Unplug();
  App().superviseOnce();  // the first filter check: nothing, so "waiting"
  EXPECT_EQ(App().read().state, "waiting");
  EXPECT_FALSE(App().read().device);
  {
    std::lock_guard lock(port->mu);
    port->noFilter = true;
  }
  // Filter checks run only once more than filterCheck, 10000 ms, has passed since the last one.
  // Checks therefore fall at the start, at 10001 ms and at 20002 ms, three in all.
  Advance(10000ms);
  App().superviseOnce();  // not more than 10 s since the last check
  EXPECT_EQ(App().read().state, "waiting");
  Advance(1ms);
  App().superviseOnce();
  EXPECT_EQ(App().read().msg, "the iPhone/iPad is connected, but USB access to it has not been granted yet (udev rule)");
  {
    std::lock_guard lock(port->mu);
    port->noFilter = false;
  }
  Advance(5000ms);
  App().superviseOnce();  // the error is held until 10 s after that check
  EXPECT_EQ(App().read().state, "error");
  Advance(5001ms);
  App().superviseOnce();
  EXPECT_EQ(App().read().state, "waiting");
  EXPECT_EQ(port->filterChecks, 3);
}

TEST_F(GuiApp, AndroidHooksReportPhaseDeviceAndConfiguration) {
  {
    std::lock_guard lock(port->mu);
    port->android = {"Pixel", 2};
  }
  Capture();
  aoa::Hooks hooks;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(port->mu);
    hooks = port->hooks;
    return hooks.Status != nullptr;
  }));
  // A phase status becomes the message, prefixed with android:, and the later streaming status
  // leaves it unchanged.
  hooks.Status("phoneapp");
  hooks.Status("streaming");
  EXPECT_EQ(App().read().msg, "android:phoneapp");
  aoa::Info phone;
  phone.Maker = "  Google";
  phone.Model = "Pixel 7 ";
  phone.Android = "14";
  // Maker and model are trimmed and joined as the name, the Android version becomes the serial,
  // and the pid is 0.
  hooks.Info(phone);
  EXPECT_EQ(App().read().device, (screencapture::DeviceInfo{"Google Pixel 7", "android 14", 0}));
  env.sink->CountFrame();
  App().statsTick();
  EXPECT_EQ(App().read().state, "streaming");
  EXPECT_EQ(App().read().msg, "android:phoneapp");
  // Config reads the settings at each call. By default audio is on and the phone is muted;
  // audioMode video turns both off, and androidPhoneSound on keeps audio but unmutes the phone.
  EXPECT_EQ(hooks.Config(), R"({"maxSize":1920,"bitrate":12000000,"fps":60,"audio":true,"mutePhone":true})");
  settings->merge({{"audioMode", "video"}});
  EXPECT_EQ(hooks.Config(), R"({"maxSize":1920,"bitrate":12000000,"fps":60,"audio":false,"mutePhone":false})");
  settings->merge({{"audioMode", "av"}, {"androidPhoneSound", "on"}});
  EXPECT_EQ(hooks.Config(), R"({"maxSize":1920,"bitrate":12000000,"fps":60,"audio":true,"mutePhone":false})");
}

TEST_F(GuiApp, FramesOfAnEndedCaptureNeitherPromoteNorMarkTheNext) {
  SetIphone();
  Capture();
  EndWith(screencapture::ErrDeviceLost);
  env.sink->CountFrame();  // the last frames of the capture that ended
  App().statsTick();
  EXPECT_EQ(App().read().state, "reconnecting");
  Advance(7001ms);
  Capture();
  // The new capture's first tick does not take the earlier frame as its own: the state stays
  // connecting and not streamed, with no window opened.
  App().statsTick();
  EXPECT_EQ(App().read().state, "connecting");
  EXPECT_FALSE(App().read().streamed);
  EXPECT_TRUE(windows->Opened().empty());
  env.sink->CountFrame();
  App().statsTick();
  EXPECT_EQ(App().read().state, "streaming");
  // The mirror window opens once streaming starts; the test waits for it instead of checking at
  // once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return windows->Opened() == std::vector<std::string>{"mirror"}; }));
  // One frame in the stats period gives 1.0 fps.
  EXPECT_EQ(App().status()["fps"], 1.0);
}

TEST_F(GuiApp, TestSourceIsAlwaysFoundAndStartsAtOnce) {
  // With fake set, the supervisor uses runFake instead of the port and finds its test device at
  // once; this runFake blocks until the stop channel delivers.
  env.fake = true;
  env.runFake = [](app::avSink&, screencapture::StopChannel& stop) {
    (void)stop.Receive();
    return util::Error();
  };
  App().superviseOnce();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return App().read().running; }));
  EXPECT_EQ(App().read().device, (screencapture::DeviceInfo{"iPhone (test)", "", 0}));
  EXPECT_EQ(App().status()["device"], (nlohmann::json{{"name", "iPhone (test)"}, {"serial", ""}, {"pid", 0}}));
}

TEST_F(GuiApp, WaitStoppedReturnsAtOnceWithoutACaptureAndAfterItsTimeOutWithOne) {
  auto t0 = std::chrono::steady_clock::now();
  // No capture runs, so even a one-hour limit returns within kWaitLimit.
  App().waitStopped(std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kWaitLimit);
  SetIphone();
  Capture();
  t0 = std::chrono::steady_clock::now();
  // With a capture running, the call returns only when the 50 ms run out, and it leaves the
  // capture running.
  App().waitStopped(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE(App().read().running);
}

// While a capture runs the state is "connecting" or "streaming", whatever
// the actions and the supervisor do at the same time.
TEST_F(GuiApp, StateFollowsTheCaptureWhileActionsRaceTheSupervisor) {
  SetIphone();
  App();  // made before the threads share it
  std::atomic<bool> done{false};
  std::thread supervisor([&] {
    while (!done) {
      // Each pass moves time 8 s, past the 7000 ms settle time and the shorter back-offs, so
      // passes can start captures.
      Advance(8000ms);
      App().superviseOnce();
    }
  });
  std::thread actions([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      if (i % 3 == 0) App().userStop();
      else App().userStart();
      // Ends can arrive while no capture runs; the port buffers them for a later capture.
      if (i % 5 == 0) port->End(screencapture::ErrDeviceLost);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto s = App().read();
    if (s.running) {
      EXPECT_TRUE(s.state == "connecting" || s.state == "streaming") << s.state;
    }
    std::this_thread::sleep_for(100us);
  }
  done = true;
  actions.join();
  supervisor.join();
  // The final stop ends whatever capture the threads left running.
  App().userStop();
  ASSERT_TRUE(Ended());
  // The last capture may have ended by the user's stop ("idle") or by the
  // device going away first: "reconnecting", or, once the user's stop has
  // turned automatic starts off, "error" with the loss as its message. A stop
  // that reached its capture only after a start had lifted the suspension
  // again ends it as "waiting", and the last stop then finds none running.
  // Either way none shows as running.
  auto last = App().read();
  EXPECT_FALSE(last.running);
  const bool lostAfterStop = last.state == "error" && last.msg == screencapture::ErrDeviceLost.Message();
  const bool stoppedAfterAStart = last.state == "waiting" && last.msg.empty();
  EXPECT_TRUE(last.state == "idle" || last.state == "reconnecting" || lostAfterStop || stoppedAfterAStart)
      << last.state << ": " << last.msg;
}

// These defaults give the waits the other tests see: 4000 ms is backoffStep plus backoffExtra, and
// 31000 ms is backoffCap plus backoffExtra.
TEST(GuiTimings, Defaults) {
  app::GuiTimings t;
  EXPECT_EQ(t.statsPeriod, 1000ms);
  EXPECT_EQ(t.supervisePeriod, 1500ms);
  EXPECT_EQ(t.waitPoll, 100ms);
  EXPECT_EQ(t.iosSettle, 7000ms);
  EXPECT_EQ(t.androidSettle, 2000ms);
  EXPECT_EQ(t.backoffStep, 3000ms);
  EXPECT_EQ(t.backoffCap, 30000ms);
  EXPECT_EQ(t.backoffExtra, 1000ms);
  EXPECT_EQ(t.filterCheck, 10000ms);
}

}  // namespace
