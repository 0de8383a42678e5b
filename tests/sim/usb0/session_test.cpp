// The libusb0 capture's attempts on the virtual iPhone: switching into capture
// mode and back, claiming, retries and verdicts. The packets go to a receiver
// that records them; the device side sends a burst when the interface is claimed.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lu0/lu0.h"
#include "screencapture/errors.h"
#include "screencapture/session_libusb0.h"
#include "screencapture/switches.h"
#include "usb0_helpers.h"

namespace {

using namespace usb0test;

// The fixture gives each test a fresh virtual iPhone, a recording receiver and a stop channel, and
// runs the libusb0 capture on another thread.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(lu0::Load());
    Fresh();
  }
  // WaitLibusb0Threads lets an orderly stop that outlives an attempt finish before the next test.
  // AllowSetConfiguration is a global that the Claims test turns off, so it is set back here.
  void TearDown() override {
    screencapture::WaitLibusb0Threads();
    screencapture::AllowSetConfiguration = true;
  }

  // A new iPhone in normal mode whose device side sends a stream's first packets.
  void Fresh() {
    // Background threads of an earlier run are waited for first, so the reset does not pull the
    // device out from under them.
    screencapture::WaitLibusb0Threads();
    dev_ = fakeusb0::Reset();
    // The device side sends eight identical asyn/feed frames as one burst; RunAndStop treats eight
    // recorded bodies as the stream having started.
    std::vector<std::vector<uint8_t>> frames(8, Frame("asyn", "feed", 16));
    peer_ = std::make_shared<ScriptedPeer>(dev_, Join(frames));
    dev_->SetPeer(peer_);
    receiver_ = std::make_shared<RecordingReceiver>();
    // Drains any stop left over from an earlier case; otherwise it would end the next run at once.
    while (stop_.TryReceive()) {
    }
  }

  std::future<util::Error> Run(bool verbose = false) {
    // The receiver is copied so the running capture keeps this run's receiver even after Fresh
    // replaces receiver_. The factory ignores its argument and always returns that receiver.
    auto receiver = receiver_;
    return std::async(std::launch::async, [this, receiver, verbose] {
      return screencapture::runLibusb0With([receiver](auto) { return receiver; }, stop_, verbose, timings_);
    });
  }

  // Runs until the packets arrive, then stops; or until the run ends by itself.
  util::Error RunAndStop() {
    // The stop is sent once eight bodies have arrived. A failed TrySend leaves sent false, so the
    // send is tried again on the next poll.
    auto f = Run();
    bool sent = false;
    bool ended = testsupport::WaitUntil([&] {
      if (!sent && receiver_->Bodies().size() >= 8) sent = stop_.TrySend({});
      return f.wait_for(0ms) == std::future_status::ready;
    });
    // If the run did not end in the wait limit, a stop is sent so that f.get can return and the
    // test reports a failure instead of hanging.
    if (!ended) {
      ADD_FAILURE() << "the run did not end";
      stop_.TrySend({});
    }
    return f.get();
  }

  // Index of the first call matching, or -1.
  static int IndexOf(const std::vector<fakeusb0::Call>& calls, const std::string& fn, std::vector<int> argsPrefix) {
    // A call matches when the function name is equal and its leading arguments equal argsPrefix.
    // For example, {0x40, 0x52, 0, 2} finds the enable control message and {0x40, 0x52, 0, 0}
    // finds the restore.
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].fn == fn && std::equal(argsPrefix.begin(), argsPrefix.end(), calls[i].args.begin())) return int(i);
    }
    return -1;
  }

  // Counts 0x40/0x52 control messages whose fourth argument is 2, the value the log calls the
  // enable-QuickTime request.
  static int Enables() {
    int n = 0;
    for (auto& c : Controls(0x40, 0x52)) n += c.args[3] == 2;
    return n;
  }

  std::shared_ptr<fakeusb0::Device> dev_;
  std::shared_ptr<ScriptedPeer> peer_;
  std::shared_ptr<RecordingReceiver> receiver_;
  screencapture::Libusb0Timings timings_ = FastTimings();
  screencapture::StopChannel stop_{screencapture::kStopChannelCapacity};
  testsupport::LogCapture log_;
};

TEST_F(SessionTest, EnablesClaimsStreamsAndRestoresNormalMode) {
  auto f = Run(true);
  ASSERT_TRUE(receiver_->WaitBodies(8));
  stop_.TrySend({});
  EXPECT_FALSE(f.get());
  // A verbose run raises the library's debug level to 4.
  EXPECT_EQ(fakeusb0::DebugLevel(), 4);
  screencapture::WaitLibusb0Threads();  // the orderly stop may outlive the attempt
  // The orderly stop closes the receiver's session exactly once.
  EXPECT_EQ(receiver_->CloseSessions(), 1);

  auto calls = fakeusb0::Calls();
  int enable = IndexOf(calls, "usb_control_msg", {0x40, 0x52, 0, 2});
  int claim = IndexOf(calls, "usb_claim_interface", {fakeusb0::kCaptureInterface});
  int release = IndexOf(calls, "usb_release_interface", {fakeusb0::kCaptureInterface});
  int disable = IndexOf(calls, "usb_control_msg", {0x40, 0x52, 0, 0});
  // The enable, claim, release and disable calls must each be present and happen in this order.
  EXPECT_TRUE(enable >= 0 && enable < claim && claim < release && release < disable)
      << enable << " " << claim << " " << release << " " << disable;
  // The enable request is sent without a data buffer.
  EXPECT_TRUE(calls[enable].nullData);
  // The enable and session handles stay open; every other handle was closed.
  EXPECT_EQ(CallsOf("usb_open").size() - CallsOf("usb_close").size(), 2u);
  EXPECT_TRUE(WaitForLog(log_, "restored normal USB mode (0x52/0): err=<nil>"));
  for (const char* line : {"QuickTime config present: false", "Sent enable-QuickTime request (0x40/0x52): err=<nil>",
                           "QuickTime config #5, interface 2 alt 0, IN 0x86 OUT 0x05 (max packet 512)",
                           "claimed QuickTime interface (attempt 1, active config 5, no SET_CONFIGURATION)"}) {
    EXPECT_TRUE(Has(log_, line)) << line;
  }
  // Polled, because the device leaves capture mode only after the restore request.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !dev_->InCaptureMode(); }));
}

TEST_F(SessionTest, DeviceLeftInCaptureModeIsSwitchedBackFirst) {
  // The device starts in capture mode, so a restore (0x52 with 0) must come before the enable.
  dev_->SetCaptureMode(true);
  EXPECT_FALSE(RunAndStop());
  auto calls = fakeusb0::Calls();
  int restore = IndexOf(calls, "usb_control_msg", {0x40, 0x52, 0, 0});
  int enable = IndexOf(calls, "usb_control_msg", {0x40, 0x52, 0, 2});
  EXPECT_TRUE(restore >= 0 && restore < enable);
  EXPECT_TRUE(Has(log_, "Device is still in QuickTime mode from a previous session: resetting it"));
  EXPECT_TRUE(Has(log_, "Device is back in normal mode"));
  // Three handles stay open here, one more than in a run that starts in normal mode.
  EXPECT_EQ(CallsOf("usb_open").size() - CallsOf("usb_close").size(), 3u);
}

TEST_F(SessionTest, DeviceThatStaysInCaptureModeIsStuck) {
  dev_->SetCaptureMode(true);
  // The device ignores the restore, so the run ends stuck without ever enabling. It takes at least
  // the mode-switch pause plus the poll limit.
  dev_->IgnoreDisable(true);
  auto began = std::chrono::steady_clock::now();
  util::Error err = RunAndStop();
  EXPECT_TRUE(err.SameAs(screencapture::ErrDeviceStuck)) << err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - began, timings_.modeSwitchPause + timings_.pollLimit);
  EXPECT_TRUE(Has(log_, "[WARN] device did not leave QuickTime mode: it is stuck"));
  EXPECT_EQ(Enables(), 0);
}

TEST_F(SessionTest, FailedRestoreUsesTheDeviceAsFound) {
  dev_->SetCaptureMode(true);
  // The capture goes on with the device as found: no enable is sent, yet all eight bodies arrive.
  dev_->FailOpens(1, 1);  // the search opens it, the restore cannot
  EXPECT_FALSE(RunAndStop());
  EXPECT_TRUE(Has(log_, "[WARN] reset: usb_open: could not open /dev/bus/usb/001/"));
  EXPECT_EQ(Enables(), 0);
  EXPECT_EQ(receiver_->Bodies().size(), 8u);
}

TEST_F(SessionTest, FailuresBeforeTheClaim) {
  struct Case {
    std::string name;
    std::function<void(fakeusb0::Device&)> setup;
    std::string err;
  };
  // Each case checks only that the error begins with the expected text (rfind at 0), because the
  // open error ends with a per-device path.
  for (const Case& c : std::vector<Case>{
           {"no device", [](fakeusb0::Device& d) { d.Unplug(); },
            "the iPhone/iPad is not visible on USB right now (unplugged or restarting?)"},
           {"ignores the enable request", [](fakeusb0::Device& d) { d.IgnoreEnable(true); },
            "device did not come back with the QuickTime configuration"},
           {"cannot be opened for the enable request", [](fakeusb0::Device& d) { d.FailOpens(1, 1); },
            "usb_open: could not open /dev/bus/usb/001/"},
       }) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.setup(*dev_);
    util::Error err = RunAndStop();
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
  }
  // log_ spans all three cases, so these lines only need to appear in one of them.
  EXPECT_TRUE(Has(log_, "waiting for re-enumeration: 05ac:12a8 ("));
  EXPECT_TRUE(Has(log_, ") has 4 configurations, no QuickTime config yet"));
}

TEST_F(SessionTest, Claims) {
  struct Case {
    std::string name;
    std::function<void(fakeusb0::Device&)> setup;
    std::string err;  // empty: the capture runs
    std::string line = "";
    bool isEinval = false;
  };
  // The capture configuration does not become active after the enable, so claims fail with EINVAL
  // until the configuration is set explicitly.
  auto notActive = [](fakeusb0::Device& d) { d.SetCaptureConfigActiveAfterEnable(false); };
  for (const Case& c : std::vector<Case>{
           {"refused once", [](fakeusb0::Device& d) { d.RefuseClaims(1, fakeusb0::kENOENT); }, "",
            "claim attempt 1: EINVAL (active config 5), retrying"},
           {"capture configuration not active", notActive, "",
            "claim still EINVAL after 2 attempts (active config 4); setting configuration 5"},
           {"not active, fallback switched off", notActive, "claim QuickTime interface: EINVAL (active config 4)", "",
            true},
           {"refused after setting the configuration",
            [](fakeusb0::Device& d) { d.RefuseClaims(3, fakeusb0::kENOENT); }, "claim after SET_CONFIGURATION: EINVAL",
            "", true},
           {"busy", [](fakeusb0::Device& d) { d.RefuseClaims(1, fakeusb0::kEBUSY); },
            "claim QuickTime interface: claim_interface(2): -16 could not claim interface: refused (active config 5)"},
           {"other failure", [](fakeusb0::Device& d) { d.RefuseClaims(1, -1); },
            "claim QuickTime interface: claim_interface(2): -1 could not claim interface: refused (active config 5)"},
           // Failed searches count as tries: the fallback must still be reached.
           {"absent for two searches, configuration not active",
            [&](fakeusb0::Device& d) {
              notActive(d);
              d.HideAfterCaptureModeSeen(2);
            },
            "", "claim still EINVAL after 3 attempts (active config 4); setting configuration 5"},
           {"absent for ten searches", [](fakeusb0::Device& d) { d.HideAfterCaptureModeSeen(10); },
            "the iPhone/iPad is not visible on USB right now (unplugged or restarting?)"},
       }) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A separate capture per case, so each case's expected line is looked for in that case's log
    // alone.
    testsupport::LogCapture log;
    c.setup(*dev_);
    // Only the case whose name says "switched off" disables the SET_CONFIGURATION fallback;
    // TearDown turns it back on.
    screencapture::AllowSetConfiguration = c.name.find("switched off") == std::string::npos;
    util::Error err = RunAndStop();
    // An empty expected error means the capture ran, and a run without error reports "<nil>".
    EXPECT_EQ(err.Message(), c.err.empty() ? "<nil>" : c.err);
    EXPECT_EQ(err.Is(lu0::ErrEINVAL), c.isEinval);
    if (!c.line.empty()) {
      EXPECT_TRUE(Has(log, c.line)) << log.Text();
    }
    if (c.err.empty()) {
      EXPECT_EQ(receiver_->Bodies().size(), 8u);
    }
    auto sets = CallsOf("usb_set_configuration");
    // A fallback is inferred from the expected texts. "refused after setting the configuration"
    // has SET_CONFIG in its error, so exactly one usb_set_configuration is expected, carrying the
    // capture configuration value. Cases without such text expect none.
    bool fellBack = c.line.find("setting configuration") != std::string::npos || c.err.find("SET_CONFIG") != std::string::npos;
    EXPECT_EQ(sets.size(), fellBack ? 1u : 0u);
    if (fellBack) {
      EXPECT_EQ(sets[0].args[0], fakeusb0::kCaptureConfigValue);
    }
  }
}

TEST_F(SessionTest, SilentDeviceIsTriedThreeTimes) {
  // A device that never wakes is tried three times. Each attempt sends one enable and one wake-up
  // request, and the settle wait is logged only between attempts, so twice.
  timings_ = WatchdogTimings();
  dev_->SetWake(fakeusb0::Wake::Never);
  util::Error err = Run().get();
  EXPECT_EQ(err.Message(),
            "the device did not answer after 3 attempts: unplug it, plug it back in, unlock it and try again");
  EXPECT_EQ(Enables(), 3);
  EXPECT_TRUE(Has(log_, "[WARN] attempt 1: device silent; resetting and retrying"));
  EXPECT_TRUE(Has(log_, "[WARN] attempt 2: device silent; resetting and retrying"));
  EXPECT_EQ(log_.Count("waiting 140ms for the phone to settle"), 2);
  EXPECT_EQ(Controls(0x40, 0x40).size(), 3u);  // one wake-up request per attempt
}

TEST_F(SessionTest, SilentDeviceWithFailingWritesIsStuckOnTheSecondAttempt) {
  timings_ = WatchdogTimings();
  dev_->SetWake(fakeusb0::Wake::Never);
  // Every write fails with EIO, and the verdict changes to stuck on the second attempt, after two
  // enables.
  dev_->FailWrites(-1, fakeusb0::kEIO);
  util::Error err = Run().get();
  EXPECT_TRUE(err.SameAs(screencapture::ErrDeviceStuck)) << err.Message();
  EXPECT_EQ(Enables(), 2);
}

TEST_F(SessionTest, StopWhileWaitingForTheNextAttempt) {
  timings_ = WatchdogTimings();
  dev_->SetWake(fakeusb0::Wake::Never);
  // With an hour-long settle delay, a stop during the wait must end the run at once, after a
  // single enable.
  timings_.settleDelay = std::chrono::hours(1);
  auto f = Run();
  ASSERT_TRUE(WaitForLog(log_, "waiting 3600s for the phone to settle"));
  stop_.TrySend({});
  ASSERT_EQ(f.wait_for(testsupport::kWaitLimit), std::future_status::ready) << "the stop waited for the settle delay";
  EXPECT_FALSE(f.get());
  EXPECT_EQ(Enables(), 1);
}

TEST_F(SessionTest, StopSentEarlyIsTakenOnceTheStreamRuns) {
  // A stop queued before the run starts is still taken only once the stream runs: one enable, one
  // claim, one CloseSession, and the last 0x52 request restores normal mode.
  stop_.TrySend({});
  EXPECT_FALSE(Run().get());
  EXPECT_EQ(Enables(), 1);
  EXPECT_EQ(CallsOf("usb_claim_interface").size(), 1u);
  screencapture::WaitLibusb0Threads();
  EXPECT_EQ(receiver_->CloseSessions(), 1);
  EXPECT_EQ(Controls(0x40, 0x52).back().args[3], 0);  // disabled at the end
}

TEST_F(SessionTest, UnplugWhileStreamingIsLost) {
  auto f = Run();
  ASSERT_TRUE(receiver_->WaitBodies(8));
  // Unplugging mid-stream yields ErrDeviceLost with no CloseSession, though the restore is still
  // attempted after the warning is logged.
  dev_->Unplug();
  util::Error err = f.get();
  EXPECT_TRUE(err.SameAs(screencapture::ErrDeviceLost)) << err.Message();
  EXPECT_EQ(receiver_->CloseSessions(), 0);
  EXPECT_EQ(Enables(), 1);
  // The reason is logged before the close-down begins.
  std::string text = log_.Text();
  size_t lost = text.find("[WARN] stream lost: ");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_LT(lost, text.find("restored normal USB mode (0x52/0): err="));
}

}  // namespace
