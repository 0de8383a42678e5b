#include <gtest/gtest.h>

#include "screencapture/mux_handshake.h"
#include "screencapture/packet/host_packets.h"
#include "session_fixture.h"
#include "support/wait_until.h"

namespace {

using namespace screencapture;
using namespace usb1test;
using std::chrono::milliseconds;

std::vector<uint8_t> Body(const std::vector<uint8_t>& frame) { return {frame.begin() + 4, frame.end()}; }

struct ReadSetting {
  int readSize, parallel;
  const char* line;
};

class ReadSettings : public SessionTest, public ::testing::WithParamInterface<ReadSetting> {};

// Packets arrive whole and in order whatever the transfer size: split over
// transfers, several in one device write, and one split over two writes.
TEST_P(ReadSettings, PacketsInOrder) {
  ReadSize = GetParam().readSize;
  ParallelReads = GetParam().parallel;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t len : {20, 1200, 4, 2, 0, 16, 40000, 511, 512, 600})
    frames.push_back(Frame("sync", len, static_cast<uint8_t>(len)));
  Start();
  dev->Send(fakeusb1::kQtIn, frames[0]);
  dev->Send(fakeusb1::kQtIn, frames[1]);
  std::vector<uint8_t> joined = frames[2];
  for (int i = 3; i < 6; i++) joined.insert(joined.end(), frames[i].begin(), frames[i].end());
  dev->Send(fakeusb1::kQtIn, joined);
  dev->Send(fakeusb1::kQtIn, frames[6]);
  for (int i = 7; i < 10; i++) {
    auto& f = frames[static_cast<size_t>(i)];
    dev->Send(fakeusb1::kQtIn, {f.begin(), f.begin() + 3});
    dev->Send(fakeusb1::kQtIn, {f.begin() + 3, f.end()});
  }
  ASSERT_TRUE(rec.WaitFor(frames.size()));
  stop.Send({});
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(run.get());
  auto bodies = rec.Bodies();
  ASSERT_EQ(bodies.size(), frames.size());
  for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(bodies[i], Body(frames[i])) << i;
  EXPECT_EQ(adapter->PacketCount(), 10);
  EXPECT_TRUE(log->Has(GetParam().line)) << log->Text();
  EXPECT_TRUE(log->Has("<- packet #1: \"sync\" len=24 sub="));
  EXPECT_TRUE(log->Has("<- packet #3: \"sync\" len=8\n"));  // body of 4 to 15 bytes: no sub-type
  EXPECT_FALSE(log->Has("<- packet #4:"));                // bodies under 4 bytes: no line
  EXPECT_FALSE(log->Has("<- packet #5:"));
  EXPECT_TRUE(log->Has("Device '00008030001A0C123456789E' USB connection ready, waiting for ping.."));
  ExpectAllClosed();
}

INSTANTIATE_TEST_SUITE_P(Usb1, ReadSettings,
                         ::testing::Values(ReadSetting{16384, 1, "USB reads: 1 x 16384 bytes"},
                                           ReadSetting{512, 1, "USB reads: 1 x 512 bytes"},
                                           ReadSetting{16384, 4, "USB reads: 4 x 16384 bytes"},
                                           ReadSetting{512, 4, "USB reads: 4 x 512 bytes"}));

TEST_F(SessionTest, RefusesADeviceThatIsNotSwitched) {
  IosDevice plain = device;
  plain.QTConfigIndex = -1;
  UsbAdapter a(timings);
  EXPECT_EQ(a.StartReading(plain, rec, stop).Message(), "device not activated for screen mirroring");
  for (const auto& c : bus().Calls()) EXPECT_EQ(c.rfind("claim", 0), std::string::npos) << c;
  ExpectAllClosed();
}

// The orderly stop runs while the reader still delivers the device's
// answers; then the interface goes, the disable request, the usbmux configuration.
TEST_F(SessionTest, StopOrder) {
  ClearHaltOnStart = true;
  const auto answer = Frame("rels", 20);
  dev->OnHostWrite([&](uint8_t ep, const std::vector<uint8_t>& data) {
    if (ep == fakeusb1::kQtOut && data == Frame("hpd0", 12)) dev->Send(fakeusb1::kQtIn, answer);
  });
  bool answered = false;
  rec.onClose = [&] {
    adapter->WriteDataToUsb(Frame("hpd0", 12));
    answered = rec.WaitFor(1);
  };
  Start();
  stop.Send({});
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(answered);
  auto calls = bus().Calls();
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"release 2", "control 40 52 0 0 t=40", "set_configuration 4"}));
  EXPECT_EQ(Count("control 02 01 0 134 t=40"), 1);  // CLEAR_FEATURE on IN 0x86, then OUT 0x05
  EXPECT_EQ(Count("control 02 01 0 5 t=40"), 1);
  EXPECT_EQ(Count("alt 2 0"), 1);
  auto order = [&](const std::string& a, const std::string& b) {
    auto text = log->Text();
    return text.find(a) < text.find(b);
  };
  EXPECT_TRUE(order("Closing usb stream", "Closing usb interface"));
  EXPECT_TRUE(order("Closing usb interface", "Resetting device config"));
  ExpectAllClosed();
}

TEST_F(SessionTest, UsbmuxHandshake) {
  MuxHandshake = true;
  Start();
  dev->Send(fakeusb1::kQtIn, Frame("ping", 12));
  ASSERT_TRUE(rec.WaitFor(1));
  dev->Send(fakeusb1::kMuxIn, {1, 2, 3});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log->Has("mux: <- 3 bytes 010203"); }));
  stop.Send({});
  ASSERT_TRUE(Ended());
  EXPECT_EQ(dev->Written(fakeusb1::kMuxOut), (std::vector<std::vector<uint8_t>>{muxVersionRequest(), muxSetupPacket()}));
  EXPECT_EQ(muxSetupPacket(), (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 17, 0xFE, 0xED, 0xFA, 0xCE, 0, 0, 0xFF, 0xFF, 7}));
  EXPECT_TRUE(log->Has("mux: version reply 0000000000000014000000020000000000000000"));
  EXPECT_TRUE(log->Has("mux: setup sent, draining in background"));
  EXPECT_EQ(Count("release 1"), 1);
  ExpectAllClosed();
}

TEST_F(SessionTest, FailedUsbmuxHandshakeLeavesTheCaptureGoing) {
  MuxHandshake = true;
  dev->muxSilent = true;
  Start();
  dev->Send(fakeusb1::kQtIn, Frame("ping", 12));
  ASSERT_TRUE(rec.WaitFor(1));
  stop.Send({});
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(log->Has("mux: version read: libusb: Operation timed out"));
  EXPECT_EQ(dev->Written(fakeusb1::kMuxOut).size(), 1u);
  ExpectAllClosed();
}

// At most six PINGs while the device stays silent, none once seven packets came.
TEST_F(SessionTest, PingLimits) {
  timings.pingInterval = milliseconds(10);
  const auto ping = packet::NewPingPacketAsBytes();
  auto pings = [&] {
    int n = 0;
    for (const auto& w : dev->Written(fakeusb1::kQtOut)) n += w == ping;
    return n;
  };
  Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pings() == 6; }));
  // The tick that sent the sixth may still be finishing: the one after it sends none.
  const int64_t ticks = adapter->PingTicks();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return adapter->PingTicks() >= ticks + 2; }));
  EXPECT_EQ(pings(), 6);
  EXPECT_TRUE(log->Has("device silent (0 packets so far), sending PING #6"));
  stop.Send({});
  ASSERT_TRUE(Ended());
}

TEST_F(SessionTest, NoPingOnceSevenPacketsCame) {
  timings.pingInterval = milliseconds(10);
  Start();
  for (int i = 0; i < 7; i++) {
    dev->Send(fakeusb1::kQtIn, Frame("sync", 16));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(rec.WaitFor(7));
  // A tick under way may have counted fewer packets, and the next one sees
  // the count change; the third sees seven twice and must stay silent. A ping
  // of a tick that counted before the seventh packet came names fewer
  // packets; one for seven would be the fault.
  const int64_t ticks = adapter->PingTicks();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return adapter->PingTicks() >= ticks + 3; }));
  EXPECT_EQ(log->Count("(7 packets so far)"), 0);
  stop.Send({});
  ASSERT_TRUE(Ended());
}

class BadLength : public SessionTest, public ::testing::WithParamInterface<uint32_t> {};

// A length field outside 4..0x4000000 ends the capture through the stop channel, nothing allocated.
TEST_P(BadLength, EndsTheCapture) {
  Start();
  dev->Send(fakeusb1::kQtIn, Frame("sync", 4));
  uint32_t len = GetParam();
  dev->Send(fakeusb1::kQtIn, {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24), 1, 2, 3, 4});
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(run.get());
  EXPECT_EQ(rec.Bodies().size(), 1u);
  EXPECT_TRUE(rec.closed);
  EXPECT_TRUE(log->Has(fmt::format("Invalid packet length {}: expected 4 to 67108864", len)));
  ExpectAllClosed();
}

INSTANTIATE_TEST_SUITE_P(Usb1, BadLength, ::testing::Values(0u, 3u, 0x4000001u, 0xFFFFFFFFu));

// The reader never waits for room on a full stop channel.
TEST_F(SessionTest, ReaderDoesNotBlockOnAFullStopChannel) {
  rec.onClose = [&] {
    while (stop.TrySend({})) {
    }
    dev->Send(fakeusb1::kQtIn, {0, 0, 0, 0});
    // The reader got as far as asking for a stop that has no room.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return log->Has("Invalid packet length 0"); }));
  };
  Start();
  stop.Send({});
  ASSERT_TRUE(Ended());
  ExpectAllClosed();
}

// One transfer at a time: the pump keeps retrying, the capture waits for a stop.
TEST_F(SessionTest, UnplugWithOneTransferWaitsForAStop) {
  Start();
  dev->Send(fakeusb1::kQtIn, Frame("sync", 8));
  ASSERT_TRUE(rec.WaitFor(1));
  dev->Unplug();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log->Count("usb read error: libusb: No such device") >= 3; }));
  EXPECT_FALSE(Ended(milliseconds(0)));
  stop.Send({});
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(run.get());
  ExpectAllClosed();
}

// Transfers in flight: a read error reaches the reader, which ends the capture.
TEST_F(SessionTest, UnplugWithParallelReadsEndsTheCapture) {
  ParallelReads = 4;
  Start();
  dev->Send(fakeusb1::kQtIn, Frame("sync", 8));
  ASSERT_TRUE(rec.WaitFor(1));
  dev->Unplug();
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(log->Has("Failed reading 4bytes length with err:libusb: No such device"));
  ExpectAllClosed();
}

TEST(SessionTimings, Defaults) {
  SessionTimings t;
  EXPECT_EQ(t.pingInterval, milliseconds(1500));
  EXPECT_EQ(t.writeTimeout, milliseconds(3000));
  EXPECT_EQ(t.muxTimeout, milliseconds(3000));
  EXPECT_EQ(t.readRetryPause, milliseconds(100));
  EXPECT_EQ(kMaxPacketLength, 0x4000000u);
}

}  // namespace
