// Whole captures on the simulated phone: switch, probe, stream, and every way a capture ends.
#include <atomic>
#include <future>

#include "aoa_fixture.h"
#include "aoa/frames.h"
#include "support/wait_until.h"

namespace aoatest {
namespace {

using fakeusb1::PhoneFrame;
using fakeusb1::TextBytes;

// What the capture hands the sink; a video callback can be held until released.
class RecordingSink : public aoa::Sink {
 public:
  // One video callback's arguments, with the data copied out of the sink's buffer.
  struct Video {
    std::vector<uint8_t> data;
    int64_t timestamp;
    bool key, config;
  };
  // The unit is stored and waiters are woken first, and only then does the call block while held_
  // is set, so WaitVideo can see a unit whose callback has not yet returned.
  void AndroidVideo(const util::Bytes& data, int64_t timestamp, bool key, bool config) override {
    std::unique_lock lock(mu_);
    video_.push_back({data.ToVector(), timestamp, key, config});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  void AndroidAudio(const util::Bytes& pcm) override {
    std::lock_guard lock(mu_);
    audio_.push_back(pcm.ToVector());
    cv_.notify_all();
  }
  // Video callbacks return only after Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // True once at least n units have arrived, false if kWaitLimit passes first.
  bool WaitVideo(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit, [&] { return video_.size() >= n; });
  }
  std::vector<Video> VideoUnits() {
    std::lock_guard lock(mu_);
    return video_;
  }
  std::vector<std::vector<uint8_t>> Audio() {
    std::lock_guard lock(mu_);
    return audio_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Video> video_;
  std::vector<std::vector<uint8_t>> audio_;
};

// The statuses reported, and a wait for one of them.
class Statuses {
 public:
  // The Status lambda captures this, so the Statuses object must outlive the capture that calls
  // it.
  aoa::Hooks Hooks() {
    aoa::Hooks h;
    h.Status = [this](const std::string& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
    return h;
  }
  // Any status reported earlier also counts, so a status that arrives before Wait is called is not
  // missed.
  bool Wait(const std::string& s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit,
                        [&] { return std::find(seen_.begin(), seen_.end(), s) != seen_.end(); });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The bytes the host writes to stop the phone app; tests count how many times they appear among
// the host's writes.
const std::vector<uint8_t> kStopFrame = {0x51, 0x76, 0x12, 0, 0, 0, 0, 0};

class AndroidCapture : public AoaTest {
 protected:
  // Starts the capture on its own thread.
  void Start(aoa::Sink& sink, const aoa::Hooks& hooks) {
    // The hooks are copied but the sink is taken by reference, and stop_ and fast_ are read from
    // the fixture, so any timing change must come before Start.
    result_ = std::async(std::launch::async, [this, &sink, hooks] { return aoa::Run(sink, hooks, stop_, fast_); });
  }
  // The capture's result, failing the test when it does not come within `within`.
  util::Error Result(std::chrono::milliseconds within = testsupport::kWaitLimit) {
    // On a timeout a stop is sent so that the get below can still return, and the test goes on
    // with a failure instead of hanging.
    if (result_.wait_for(within) != std::future_status::ready) {
      ADD_FAILURE() << "the capture did not end within " << within.count() << " ms";
      (void)stop_.TrySend({});
    }
    return result_.get();
  }
  int HostWritesOf(const fakeusb1::AndroidPhone& phone, const std::vector<uint8_t>& frame) {
    int n = 0;
    // Only writes that equal the frame byte for byte are counted, so a stop frame merged with
    // other bytes would not count.
    for (const auto& w : phone.HostWrites()) n += w == frame;
    return n;
  }

  screencapture::StopChannel stop_{screencapture::kStopChannelCapacity};
  std::future<util::Error> result_;
};

TEST_F(AndroidCapture, SwitchesAStreamsAndStopsWithOneStopFrame) {
  auto& phone = Plug();
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  EXPECT_TRUE(phone.InAccessoryMode());
  // Flags 3 turn out as both key and configuration in the sink, and the negative timestamp must
  // reach it unchanged.
  phone.Send(PhoneFrame(aoa::kVideo, 3, -42, {0, 0, 0, 1, 0x67, 0x42}));
  phone.Send(PhoneFrame(aoa::kAudio, 0, 7, {1, 2, 3, 4}));
  // A timestamp too large for 32 bits checks that the full 64-bit value survives.
  phone.Send(PhoneFrame(aoa::kVideo, 0, 1234567890123, {0, 0, 0, 1, 0x41, 0x9A}));
  ASSERT_TRUE(sink.WaitVideo(2));
  (void)stop_.TrySend({});
  EXPECT_FALSE(Result());
  auto v = sink.VideoUnits();
  EXPECT_EQ(v[0].timestamp, -42);
  EXPECT_TRUE(v[0].key && v[0].config);
  EXPECT_EQ(v[1].timestamp, 1234567890123);
  EXPECT_FALSE(v[1].key || v[1].config);
  EXPECT_EQ(v[1].data, (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x9A}));
  EXPECT_EQ(sink.Audio(), (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4}}));
  // The phone starts outside accessory mode here, so "switching" comes first.
  EXPECT_EQ(st.Seen(), (std::vector<std::string>{"switching", "phoneapp", "streaming"}));
  ASSERT_FALSE(phone.HostWrites().empty());
  EXPECT_EQ(phone.HostWrites().back(), kStopFrame);
  EXPECT_EQ(HostWritesOf(phone, kStopFrame), 1);
  // The device counted as many zero-length-packet writes as the host made writes, which is one per
  // write.
  EXPECT_EQ(phone.Device().ZeroPacketWrites(), static_cast<int>(phone.HostWrites().size()));
  // The kernel driver's automatic detach is requested once for the whole capture.
  EXPECT_EQ(Count("auto_detach 1"), 1);
}

TEST_F(AndroidCapture, InfoIsAnsweredWithTheConfiguration) {
  auto& phone = Plug({.accessoryAtStart = true});
  RecordingSink sink;
  Statuses st;
  aoa::Hooks hooks = st.Hooks();
  std::mutex mu;
  std::vector<aoa::Info> infos;
  hooks.Info = [&](aoa::Info i) {
    std::lock_guard lock(mu);
    infos.push_back(i);
  };
  hooks.Config = [] { return std::string(R"({"maxSize":1280})"); };
  Start(sink, hooks);
  ASSERT_TRUE(st.Wait("phoneapp"));
  // With the phone already in accessory mode, the probe is the host's first write.
  EXPECT_EQ(phone.HostWrites().front(), (std::vector<uint8_t>{0x51, 0x76, 0x13, 0, 0, 0, 0, 0})) << "the probe";
  phone.Send(PhoneFrame(aoa::kInfo, 0, 0,
                        TextBytes(R"({"NAME":"Pixel","maker":"Google","model":"P7","android":"14","sdk":34,)"
                                  R"("app":"1.2","audio":true,"name":"Pat's Pixel","extra":[1]})")));
  // A string where a number is expected makes this description fail to decode, so no Info is
  // reported, yet it is still answered with the configuration.
  phone.Send(PhoneFrame(aoa::kInfo, 0, 0, TextBytes(R"({"sdk":"34"})")));
  phone.Send(PhoneFrame(aoa::kVideo, 1, 0, {0, 0, 0, 1, 0x65}));
  ASSERT_TRUE(sink.WaitVideo(1));
  (void)stop_.TrySend({});
  EXPECT_FALSE(Result());
  ASSERT_EQ(infos.size(), 1u) << "the second does not decode";
  EXPECT_EQ(infos[0].Name, "Pat's Pixel");
  EXPECT_EQ(infos[0].SDK, 34);
  EXPECT_TRUE(infos[0].Audio);
  // Byte 4 carries the text's length: the configuration text here is 16 bytes.
  std::vector<uint8_t> config = {0x51, 0x76, 0x10, 0, 16, 0, 0, 0};
  auto text = TextBytes(R"({"maxSize":1280})");
  config.insert(config.end(), text.begin(), text.end());
  EXPECT_EQ(HostWritesOf(phone, config), 2) << "both descriptions are answered";
  EXPECT_NE(log_.Text().find("android: phone Google P7 (Pat's Pixel), Android 14 (SDK 34), app 1.2, audio true"),
            std::string::npos)
      << log_.Text();
}

TEST_F(AndroidCapture, DefaultConfigurationWithoutTheHook) {
  auto& phone = Plug({.accessoryAtStart = true});
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  // Text that is not JSON still gets an answer, and without a Config hook that answer is
  // aoa::kDefaultConfig, the host's second write after the probe.
  phone.Send(PhoneFrame(aoa::kInfo, 0, 0, TextBytes("not json")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return phone.HostWrites().size() >= 2; }));
  (void)stop_.TrySend({});
  EXPECT_FALSE(Result());
  auto text = TextBytes(aoa::kDefaultConfig);
  std::vector<uint8_t> want = {0x51, 0x76, 0x10, 0, static_cast<uint8_t>(text.size()), 0, 0, 0};
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(phone.HostWrites()[1], want);
}

TEST_F(AndroidCapture, AppThatDoesNotReadHearsTheHandshakeAgain) {
  auto& phone = Plug({.accessoryAtStart = true});
  // The app ignores the host's writes, so the capture must announce the accessory again, and the
  // phone app is still started only once.
  phone.StopReading(true);
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  EXPECT_EQ(phone.Starts(), 1);
  EXPECT_NE(log_.Text().find("android: phone app not listening ("), std::string::npos) << log_.Text();
  EXPECT_NE(log_.Text().find("re-announcing the accessory"), std::string::npos);
  phone.Send(PhoneFrame(aoa::kVideo, 1, 0, {0, 0, 0, 1, 0x65}));
  ASSERT_TRUE(sink.WaitVideo(1));
  (void)stop_.TrySend({});
  EXPECT_FALSE(Result());
  EXPECT_EQ(st.Seen(), (std::vector<std::string>{"phoneapp", "streaming"}));
}

TEST_F(AndroidCapture, UnplugEndsWithDisconnected) {
  auto& phone = Plug({.accessoryAtStart = true});
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  phone.Send(PhoneFrame(aoa::kVideo, 1, 0, {0, 0, 0, 1, 0x65}));
  ASSERT_TRUE(sink.WaitVideo(1));
  phone.Unplug();
  util::Error err = Result();
  EXPECT_TRUE(err.SameAs(aoa::ErrDisconnected)) << err.Message();
  EXPECT_EQ(HostWritesOf(phone, kStopFrame), 0);
}

TEST_F(AndroidCapture, StopFrameFromTheAppEndsWithStopped) {
  auto& phone = Plug({.accessoryAtStart = true});
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  // The embedded line feed must come out as "?", so the phone cannot forge a log line of its own.
  phone.Send(PhoneFrame(aoa::kLog, 0, 0, TextBytes("encoder ready\n10:00:00.000 [ERROR] forged")));
  phone.Send(PhoneFrame(aoa::kStopped, 0, 0, TextBytes("user ended " + std::string(1000, 'x'))));
  util::Error err = Result();
  EXPECT_TRUE(err.SameAs(aoa::ErrStopped)) << err.Message();
  std::string text = log_.Text();
  EXPECT_NE(text.find("android phone: encoder ready?10:00:00.000 [ERROR] forged"), std::string::npos) << text;
  // The message is cut at 300 bytes: "user ended " takes 11 of them, leaving 289 x's.
  EXPECT_NE(text.find("android phone stopped: user ended " + std::string(300 - 11, 'x') + "\n"), std::string::npos)
      << "cut at 300 bytes";
  // The stop frame is not sent back when the app itself has stopped or, in the test above, when
  // the phone is unplugged.
  EXPECT_EQ(HostWritesOf(phone, kStopFrame), 0);
}

TEST_F(AndroidCapture, SilenceAfterAFrameEndsWithStopped) {
  fast_.silence = 300ms;
  auto& phone = Plug({.accessoryAtStart = true});
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  auto start = std::chrono::steady_clock::now();
  // Kind 9 is handled by no branch here, yet it still starts the silence timer.
  phone.Send(PhoneFrame(9, 0, 0, {}));  // an unknown kind is activity too
  util::Error err = Result();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.SameAs(aoa::ErrStopped)) << err.Message();
  EXPECT_GE(took, fast_.silence);
  EXPECT_NE(log_.Text().find("android: phone app silent for"), std::string::npos);
}

TEST_F(AndroidCapture, AppThatNeverSendsIsNotStoppedBySilence) {
  // Silence is timed only once a frame has come, so an app that sends nothing keeps the capture
  // alive through the ticks.
  fast_.silence = 1ms;  // any time after a frame would be too long
  Plug({.accessoryAtStart = true});
  RecordingSink sink;
  Statuses st;
  aoa::Hooks hooks = st.Hooks();
  std::atomic<int> ticks{0};
  hooks.Tick = [&] { ++ticks; };
  Start(sink, hooks);
  ASSERT_TRUE(st.Wait("phoneapp"));
  // Ticks that went on although the capture started longer ago than the silence.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ticks >= 2 || result_.wait_for(0s) == std::future_status::ready; }));
  EXPECT_GE(ticks, 2);
  (void)stop_.TrySend({});
  EXPECT_FALSE(Result());
}

TEST_F(AndroidCapture, StopDuringASlowSinkCallback) {
  auto& phone = Plug({.accessoryAtStart = true});
  RecordingSink sink;
  // The reader thread will block inside the first video callback until Release.
  sink.Hold();
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  phone.Send(PhoneFrame(aoa::kVideo, 1, 0, {0, 0, 0, 1, 0x65}));
  EXPECT_TRUE(sink.WaitVideo(1));
  (void)stop_.TrySend({});
  // The stop goes out while the reader is still inside the sink.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return HostWritesOf(phone, kStopFrame) == 1; }));
  // Releasing only after the stop is seen proves the stop does not wait for the reader, and the
  // count below shows it was not sent a second time.
  sink.Release();
  EXPECT_FALSE(Result());
  EXPECT_EQ(HostWritesOf(phone, kStopFrame), 1);
}

TEST_F(AndroidCapture, ReadErrors) {
  struct Case {
    int failures;
    std::string want;  // "" : the capture goes on
  };
  // Twenty failed reads are absorbed, retried every readRetry (1 ms here); a twenty-first ends the
  // capture with libusb's error text.
  for (const Case& c : {Case{20, ""}, Case{21, "android: read: libusb: Input/Output Error [code -1]"}}) {
    // Each case needs a fresh bus and phone because the previous case's capture has already ended.
    bus().Reset();
    phones_.clear();
    auto& phone = Plug({.accessoryAtStart = true});
    phone.Device().FailReads(c.failures);
    RecordingSink sink;
    Statuses st;
    Start(sink, st.Hooks());
    ASSERT_TRUE(st.Wait("phoneapp"));
    if (c.want.empty()) {
      phone.Send(PhoneFrame(aoa::kVideo, 1, 0, {0, 0, 0, 1, 0x65}));
      EXPECT_TRUE(sink.WaitVideo(1)) << c.failures;
      (void)stop_.TrySend({});
      EXPECT_FALSE(Result());
    } else {
      EXPECT_EQ(Result().Message(), c.want);
    }
  }
}

TEST_F(AndroidCapture, GarbageAndSplitFramesAreHandedOnOnce) {
  auto& phone = Plug({.accessoryAtStart = true});
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  ASSERT_TRUE(st.Wait("phoneapp"));
  // Every byte here is in 0..0x4F.
  std::vector<uint8_t> garbage(512 * 1024);
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<uint8_t>(i * 7 % 0x50);
  // Headers whose length is implausible are garbage too.
  auto bad = PhoneFrame(aoa::kVideo, 1, 0, {});
  bad[4] = 0x01, bad[7] = 0x02;  // 0x2000001
  // A header with an implausible length is planted in the garbage at offset 1000 and must be
  // skipped like any other garbage.
  std::copy(bad.begin(), bad.end(), garbage.begin() + 1000);
  phone.Send(garbage);
  std::vector<uint8_t> payload(70000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i % 251);
  auto frame = PhoneFrame(aoa::kVideo, 1, 99, payload);
  // The frame arrives in three pieces, split inside its header after 5 bytes and again inside its
  // 70000-byte payload, and must be reassembled into one unit.
  phone.Send({frame.begin(), frame.begin() + 5});
  phone.Send({frame.begin() + 5, frame.begin() + 40000});
  phone.Send({frame.begin() + 40000, frame.end()});
  // The bad header is placed directly before a good frame, so skipping it must not swallow the
  // good frame's start.
  auto tail = bad;
  tail.insert(tail.end(), frame.begin(), frame.end());
  phone.Send(tail);
  ASSERT_TRUE(sink.WaitVideo(2));
  (void)stop_.TrySend({});
  EXPECT_FALSE(Result());
  auto v = sink.VideoUnits();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].data, payload);
  EXPECT_EQ(v[0].timestamp, 99);
  // The second unit is the same frame found after the bad header, so it also carries timestamp 99.
  EXPECT_EQ(v[1].data, payload);
}

TEST_F(AndroidCapture, AccessoryWithoutWinUSBFailsAtOnce) {
  // The phone is in accessory mode but has no WinUSB rule, and the capture must fail with the
  // missing-driver error instead of waiting.
  Plug({.accessoryAtStart = true, .accessoryRule = false});
  RecordingSink sink;
  Statuses st;
  Start(sink, st.Hooks());
  EXPECT_TRUE(Result().SameAs(aoa::errDriverMissing));
}

// These defaults are fixed here, while the fixture's fast timings override them in every AoaTest.
TEST(StreamTimings, Defaults) {
  aoa::StreamTimings t;
  EXPECT_EQ(t.tick, 2000ms);
  EXPECT_EQ(t.silence, 6000ms);
  EXPECT_EQ(t.readRetry, 50ms);
  EXPECT_EQ(t.accessoryWait, 12000ms);
  EXPECT_EQ(t.reannounceWait, 1500ms);
  EXPECT_EQ(t.accessory.accessoryPoll, 300ms);
  EXPECT_EQ(t.accessory.libusb0Control, 1000ms);
  EXPECT_EQ(t.accessory.device.control, 5000ms);
  EXPECT_EQ(t.accessory.device.write, 2000ms);
}

}  // namespace
}  // namespace aoatest
