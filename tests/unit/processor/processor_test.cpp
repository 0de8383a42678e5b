/*
 * Tests MessageProcessor through the ProcessorTest fixture. Each test feeds raw packet bodies with
 * Receive, then checks the frames written back (Take drains them), the sample buffers handed to
 * the consumer, log lines and stop requests. The cases cover the sync requests and their replies,
 * even when parsing fails, the FEED and EAT! paths with the skew estimate built from EAT! timing,
 * unknown packet types, and the CloseSession handshake: HPA0, then waits of releaseWait for RELS
 * from the device, with HPD0 sent in between. Several tests call Make again for a fresh processor,
 * while the log and the recorded clock references carry over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/wait_until.h"
#include "unit/processor/processor_fixture.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace processortest {
namespace {
using namespace std::chrono_literals;

TEST_F(ProcessorTest, CwpaSendsDescriptionsAndReply) {
  // The reply carries 0x3F8, the device reference 0x10 plus 1000, and the same value goes to the
  // clock builder; two HPD1 frames come before the reply and HPA1 echoes 0x10 after it.
  Receive(SyncBody("cwpa", 1, 0x42, U64(0x10)));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Hpd1Frame(), Hpd1Frame(), Reply(0x42, U64(0x3F8)), Hpa1Frame(0x10)}));
  EXPECT_EQ(clockRefs, (std::vector<uint64_t>{0x3F8}));
  EXPECT_EQ(log.Count("[DEBUG] Sending ASYN HPD1"), 2);
  EXPECT_EQ(log.Count("[DEBUG] Send CWPA-RPLY {correlation:42, clockRef:3f8}"), 1);

  // Audio-only: no display description.
  Make(/*audioOnly=*/true);
  Receive(SyncBody("cwpa", 1, 0x43, U64(0x10)));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(0x43, U64(0x3F8)), Hpa1Frame(0x10)}));

  // The reference wraps around.
  Receive(SyncBody("cwpa", 1, 1, U64(0xFFFFFFFFFFFFFFFF)));
  EXPECT_EQ(writer->Take()[0], Reply(1, U64(999)));

  // A broken CWPA gets no reply.
  Receive(SyncBody("cwpa", 2, 1, U64(0x10)));
  EXPECT_TRUE(writer->Take().empty());
  EXPECT_EQ(log.Count("[ERROR] failed parsing cwpa packet" "CWPA packet should have empty CFTypeID for ClockRef but has:2"), 1);
}

TEST_F(ProcessorTest, CvrpSendsNeedThenReply) {
  Receive(SyncBody("cvrp", 1, 9, Cat({U64(0x20), El("dict", {})})));
  // NEED echoes the device reference 0x20, and the reply reference is 0x20 plus 0x1000AF.
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{AsynFrame("need", 0x20), Reply(9, U64(0x20 + 0x1000AF))}));
  EXPECT_EQ(log.Count("[DEBUG] Send NEED 20\n"), 1);
  // The dictionary must parse, else there is no reply.
  Receive(SyncBody("cvrp", 1, 9, Cat({U64(0x20), El("dicx", {})})));
  EXPECT_TRUE(writer->Take().empty());
  EXPECT_EQ(log.Count("[ERROR] Error parsing CVRP packet"), 1);
}

TEST_F(ProcessorTest, ClokAndTime) {
  // TIME before any CLOK: the zero clock.
  Receive(SyncBody("time", 0x5, 3));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(3, Time(0, 0, 1, 0))}));

  nowNanos = 1'000;
  // The header value 0x5 gives the reply 0x10005, that value plus 0x10000, and a clock is built on
  // it at host time 1000 ns.
  Receive(SyncBody("clok", 0x5, 4));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(4, U64(0x10005))}));
  EXPECT_EQ(clockRefs, (std::vector<uint64_t>{0x10005}));
  nowNanos = 1'000 + 1'500'000'000;
  Receive(SyncBody("time", 0x5, 5));
  // TIME counts from when the clock was built: 1.5 s of host time later it reports 1500000000 at
  // scale 1e9.
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(5, Time(1'500'000'000, 1'000'000'000, 1, 0))}));
  EXPECT_EQ(log.Count("Send TIME-REPLY {correlation:5, time:CMTime{1500000000/1000000000, flags:KCMTimeFlagsHasBeenRounded, epoch:0}}"), 1);
}

TEST_F(ProcessorTest, ParseErrorsStillAnsweredFromWhatWasRead) {
  // A SYNC header without its correlation id: reply with id 0.
  Vec shortClok = SyncBody("clok", 0x5, 4);
  shortClok.resize(20);
  Receive(shortClok);
  // Parsing fails, but the reply still goes out with the reference from what was read, and with
  // correlation 0.
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(0, U64(0x10005))}));
  EXPECT_EQ(log.Count("[ERROR] Failed parsing Clok Packet"), 1);

  // A two-byte AFMT payload still gets the full 62-byte reply, and bytes 8 to 16 hold correlation
  // 6.
  Receive(SyncBody("afmt", 0x5, 6, H("01 02")));
  auto afmt = writer->Take();
  ASSERT_EQ(afmt.size(), 1u);
  EXPECT_EQ(afmt[0].size(), 62u);
  EXPECT_EQ(Vec(afmt[0].begin() + 8, afmt[0].begin() + 16), U64(6));
  EXPECT_EQ(log.Count("[ERROR] Error parsing SYNC AFMT packet"), 1);

  // A one-byte GO payload fails to parse but gets the same four-zero-byte reply as a good one.
  Receive(SyncBody("go! ", 0x5, 7, H("01")));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(7, U32(0))}));
  EXPECT_EQ(log.Count("[ERROR] Error parsing OG packet"), 1);

  for (const char* type : {"time", "skew", "stop"}) {
    Vec body = SyncBody(type, 0x5, 8);
    // 18 bytes leave the correlation id unread, so each reply carries 0 there.
    body.resize(18);
    Receive(body);
    auto frames = writer->Take();
    ASSERT_EQ(frames.size(), 1u) << type;
    EXPECT_EQ(Vec(frames[0].begin() + 4, frames[0].begin() + 16), Cat({Code("rply"), U64(0)})) << type;
  }
  EXPECT_EQ(log.Count("[ERROR] Error parsing TIME SYNC packet"), 1);
  EXPECT_EQ(log.Count("[ERROR] Error parsing SYNC SKEW packet"), 1);
  EXPECT_EQ(log.Count("[ERROR] Error parsing SYNC STOP packet"), 1);
  // A STOP that fails to parse does not request a stop either.
  EXPECT_FALSE(stop->TryReceive());
}

TEST_F(ProcessorTest, AfmtOgAndStopReplies) {
  // A well-formed AFMT gets the same 62-byte reply shape with an Error entry, not the
  // four-zero-byte reply of GO and STOP.
  Receive(SyncBody("afmt", 0x5, 5, Vec(40)));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Cat({H("3E 00 00 00 79 6C 70 72 05 00 00 00 00 00 00 00 00 00 00 00"),
                                                    El("dict", StrEntry("Error", El("nmbv", H("03 00 00 00 00"))))})}));
  Receive(SyncBody("go! ", 0x5, 6, U32(1)));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(6, U32(0))}));
  // STOP is answered and the capture goes on.
  Receive(SyncBody("stop", 0x5, 7));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Reply(7, U32(0))}));
  EXPECT_FALSE(stop->TryReceive());
}

TEST_F(ProcessorTest, SkewMeasurement) {
  // Before any audio and after a single EAT!: 0/0, the nominal rate.
  EXPECT_EQ(SkewReply(1), 48000.0);
  Receive(SyncBody("cwpa", 1, 1, U64(0x10)));
  writer->Take();
  Eat(0, 48000, 0);
  EXPECT_EQ(SkewReply(2), 48000.0);
  EXPECT_EQ(log.Count("nan out of range)"), 2);

  struct Case {
    uint64_t deviceTicks;
    double expected;
  } cases[] = {{48000, 48000.0}, {48100, 47900.2079002079}, {47000, 48000.0}};
  for (const auto& c : cases) {
    Make();
    Receive(SyncBody("cwpa", 1, 1, U64(0x10)));
    Eat(0, 48000, 0);
    // One second of host time against deviceTicks at 48000 Hz: 48100 gives 48000 × 48000 / 48100 ≈
    // 47900.208, within range, while 47000 gives about 49021.28, outside it, so that reply falls
    // back to 48000.
    Eat(c.deviceTicks, 48000, 1'000'000'000);
    writer->Take();
    double reply = SkewReply(3);
    // The measured value, computed in the documented order.
    double measured = ((1e9 * (48000.0 / 1e9)) * 48000.0) / static_cast<double>(c.deviceTicks);
    EXPECT_NEAR(reply, c.expected, 1e-9) << c.deviceTicks;
    if (c.deviceTicks == 48100) {
      // Exact equality is checked only for the in-range case, where the reply must match this
      // order of floating-point steps bit for bit.
      EXPECT_EQ(reply, measured);
    }
  }
  // Two NaN lines from the first part plus one for 47000, since the log outlives each Make.
  EXPECT_EQ(log.Count("out of range)"), 1 + 2);  // 47000 gives 49021.27659574468
  EXPECT_EQ(log.Count("(measured 49021.276596 out of range)"), 1);
}

TEST_F(ProcessorTest, SkewRangeBoundsAreInclusive) {
  // Device and host both at scale 1e9 and the device 1 s apart: the rate is
  // the host's span in nanoseconds, exactly.
  const std::pair<int64_t, double> cases[] = {
      {47759, 48000.0}, {47760, 47760.0}, {48000, 48000.0}, {48240, 48240.0}, {48241, 48000.0}};
  for (auto [hostSpan, expected] : cases) {
    Make();
    Receive(SyncBody("cwpa", 1, 1, U64(0x10)));
    Eat(0, 1'000'000'000, 0);
    // The device moves exactly one second while the host moves hostSpan ns.
    Eat(1'000'000'000, 1'000'000'000, hostSpan);
    writer->Take();
    EXPECT_EQ(SkewReply(2), expected) << hostSpan;
  }
}

TEST_F(ProcessorTest, FeedConsumesAndAlwaysSendsNeed) {
  Receive(SyncBody("cvrp", 1, 9, Cat({U64(0xAB), El("dict", {})})));
  writer->Take();
  // Kept as Bytes so the test can check that the consumed sample points into this buffer and is
  // not a copy.
  util::Bytes body(AsynBody("feed", 0xAB, SampleBuffer(1, 60, H("00 00 00 01 65"))));
  processor->ReceiveData(body);
  // Each FEED is answered with a NEED on the reference from CVRP.
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{AsynFrame("need", 0xAB)}));
  ASSERT_EQ(consumer->buffers.size(), 1u);
  EXPECT_EQ(consumer->buffers[0].MediaType, screencapture::coremedia::kMediaTypeVideo);
  EXPECT_TRUE(consumer->buffers[0].SampleData.SharesBufferWith(body));

  // A broken FEED is logged with a capped dump and still answered with NEED.
  Vec broken = AsynBody("feed", 0xAB, Cat({El("sbuf", El("zzzz", Vec(2000, 0x5A)))}));
  Receive(broken);
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{AsynFrame("need", 0xAB)}));
  EXPECT_EQ(consumer->buffers.size(), 1u);
  std::string text = log.Text();
  size_t at = text.find("[ERROR] Error parsing FEED packet: " + util::HexCapped(broken) + " unknown magic type:zzzz");
  EXPECT_NE(at, std::string::npos);
  EXPECT_LT(text.size(), 5000u);  // the 2 KB body and its dump appear only capped
  EXPECT_FALSE(stop->TryReceive());
}

TEST_F(ProcessorTest, FeedBeforeCvrpWritesAnEmptyNeed) {
  Receive(AsynBody("feed", 0xAB, SampleBuffer(1, 60, H("00 00 00 01 65"))));
  // With no CVRP yet, the answer to a FEED is a single empty frame.
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{Vec{}}));
}

TEST_F(ProcessorTest, ProgressLineEvery500Feeds) {
  Receive(SyncBody("cvrp", 1, 9, Cat({U64(0xAB), El("dict", {})})));
  Vec feed = AsynBody("feed", 0xAB, SampleBuffer(1, 60, H("00 00 00 01 65")));
  // 499 feeds log nothing; the 500th logs the line with the last packet, and the count then
  // restarts, so feed 1000 logs it again.
  for (int i = 0; i < 499; i++) Receive(feed);
  EXPECT_EQ(log.Count("Rcv'd("), 0);
  Receive(feed);
  EXPECT_EQ(log.Count("[DEBUG] Rcv'd(500) last:ASYN_SBUF{ClockRef:ab, sBuf:{OutputPresentationTS:CMTime{1/60"), 1);
  for (int i = 0; i < 500; i++) Receive(feed);
  EXPECT_EQ(log.Count("[DEBUG] Rcv'd(500) last:"), 2);  // the count started again
  EXPECT_EQ(writer->Take().size(), 2u + 1000u);          // NEED and reply, then one NEED per FEED
  EXPECT_EQ(consumer->buffers.size(), 1000u);
}

TEST_F(ProcessorTest, EatCountsAndTakesStartTimesOnce) {
  Receive(SyncBody("cwpa", 1, 1, U64(0x10)));
  writer->Take();
  // A broken EAT! still counts toward the hundred.
  Receive(AsynBody("eat!", 0x77, El("sbux", {})));
  EXPECT_EQ(log.Count("[WARN] unknown eat\n"), 1);
  // Ninety-nine good EAT! packets, 480 ticks and 10 ms apart, bring the total to 100 together with
  // the broken one, which logs the count line once; only the good ones reach the consumer.
  for (int i = 1; i < 100; i++) Eat(i * 480, 48000, i * 10'000'000);
  EXPECT_EQ(log.Count("[DEBUG] RCV Audio Samples:100\n"), 1);
  EXPECT_EQ(consumer->buffers.size(), 99u);
  EXPECT_EQ(consumer->buffers[0].MediaType, screencapture::coremedia::kMediaTypeSound);
  EXPECT_TRUE(writer->Take().empty());  // EAT! is never answered

  // A consumer error on audio is only logged.
  consumer->failWith = util::Error("disk full");
  // On audio the consumer's error becomes a warning and processing goes on, unlike the video case
  // in the death test below.
  Eat(100 * 480, 48000, 100 * 10'000'000);
  EXPECT_EQ(log.Count("[WARN] failed consuming audio buf" "disk full\n"), 1);
}

TEST_F(ProcessorTest, UnknownMagicAndTypesRequestOneStopEach) {
  // An unknown magic logs a warning and requests exactly one stop.
  Receive(Cat({Code("what"), Vec(20)}));
  EXPECT_EQ(log.Count("[WARN] received unknown packet type: 74616877\n"), 1);
  EXPECT_TRUE(stop->TryReceive());
  EXPECT_FALSE(stop->TryReceive());

  Vec sync = SyncBody("abcd", 1, 2);
  Receive(sync);
  EXPECT_EQ(log.Count("[WARN] received unknown sync packet type: " + util::Hex(sync) + "\n"), 1);
  EXPECT_TRUE(stop->TryReceive());
  EXPECT_FALSE(stop->TryReceive());

  Vec asyn = AsynBody("abcd", 1);
  Receive(asyn);
  EXPECT_EQ(log.Count("[WARN] received unknown async packet type: " + util::Hex(asyn) + "\n"), 1);
  EXPECT_TRUE(stop->TryReceive());
  EXPECT_TRUE(writer->Take().empty());

  // A full channel never blocks the reader.
  for (int i = 0; i < 20; i++) Receive(asyn);
  EXPECT_EQ(stop->Size(), screencapture::kStopChannelCapacity);

  // Too short to read the magic or the type: dropped, no stop.
  while (stop->TryReceive()) {
  }
  // Two bytes cannot hold a magic, and "sync" with four bytes cannot hold a type, so both bodies
  // are dropped with no stop.
  Receive(H("01 02"));
  Receive(Cat({Code("sync"), Vec(4)}));
  EXPECT_FALSE(stop->TryReceive());
}

TEST_F(ProcessorTest, PingIsEchoed) {
  Receive(Cat({Code("ping"), U64(0x0000000100000000)}));
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{H("10 00 00 00 67 6E 69 70 00 00 00 00 01 00 00 00")}));
  EXPECT_EQ(log.Count("[INFO] PING received\n"), 1);
}

TEST_F(ProcessorTest, OtherAsynPacketsAreOnlyLogged) {
  // A well-formed SPRP, SRAT, TBAS or TJMP gives one debug line and nothing else; the malformed
  // ones below give one error line each.
  Receive(AsynBody("sprp", 1, StrEntry("k", El("bulv", H("01")))));
  Receive(AsynBody("srat", 1, Cat({U32(0), U32(0), Time(1, 2)})));
  Receive(AsynBody("tbas", 1, U64(5)));
  Receive(AsynBody("tjmp", 1, H("01")));
  EXPECT_EQ(log.Count("[DEBUG] Rcv:ASYN_"), 4);
  Receive(AsynBody("sprp", 1, H("01")));
  Receive(AsynBody("srat", 1, H("01")));
  Receive(AsynBody("tbas", 1, H("01")));
  EXPECT_EQ(log.Count("[ERROR] Error parsing SPRP packet"), 1);
  EXPECT_EQ(log.Count("[ERROR] Error parsing srat packet"), 1);
  EXPECT_EQ(log.Count("[ERROR] Error parsing tbas packet"), 1);
  EXPECT_TRUE(writer->Take().empty());
  EXPECT_FALSE(stop->TryReceive());
}

TEST(ProcessorDeathTest, ConsumerErrorOnVideoIsFatal) {
  EXPECT_EXIT(
      {
        xlog::ExitHook = nullptr;
        auto writer = std::make_shared<RecordingWriter>();
        auto consumer = std::make_shared<RecordingConsumer>();
        consumer->failWith = util::Error("pipe closed");
        auto p = screencapture::NewMessageProcessor(writer, std::make_shared<screencapture::StopChannel>(8), consumer, false);
        p->ReceiveData(util::Bytes(AsynBody("feed", 1, SampleBuffer(1, 60, H("00 00 00 01 65")))));
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] Failed writing sample data to Consumerpipe closed");
}

// The stop handshake -------------------------------------------------------

TEST_F(ProcessorTest, CloseSessionWithTwoRels) {
  Receive(SyncBody("cwpa", 1, 1, U64(0x10)));
  writer->Take();
  // CloseSession blocks while it waits for RELS, so it runs on another thread while this one plays
  // the device.
  auto closed = std::async(std::launch::async, [&] { processor->CloseSession(); });
  // The reader keeps delivering while CloseSession waits.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log.Count("Waiting for device to tell us to stop..") == 1; }));
  Receive(AsynBody("rels", 0x10));
  Receive(AsynBody("rels", 0x11));
  // Two RELS complete the handshake: HPA0 on the device reference 0x10, then two HPD0 frames and
  // no time-out.
  ASSERT_EQ(closed.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(log.Count("[INFO] OK. Ready to release USB Device.\n"), 1);
  EXPECT_EQ(log.Count("Timed out"), 0);
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{AsynFrame("hpa0", 0x10), AsynFrame("hpd0", 1), AsynFrame("hpd0", 1)}));
}

TEST_F(ProcessorTest, RelsBetweenHpa0AndTheWaitStillCount) {
  Receive(SyncBody("cwpa", 1, 1, U64(0x10)));
  writer->Take();
  // The device answers the moment HPA0 leaves, before CloseSession waits.
  writer->onWrite = [&](const Vec& frame) {
    if (frame == AsynFrame("hpa0", 0x10)) {
      Receive(AsynBody("rels", 0x10));
      Receive(AsynBody("rels", 0x11));
    }
  };
  processor->CloseSession();
  writer->onWrite = nullptr;
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{AsynFrame("hpa0", 0x10), H("14 00 00 00 6E 79 73 61 01 00 00 00 00 00 00 00 30 64 70 68"),
                                               AsynFrame("hpd0", 1)}));
  EXPECT_EQ(log.Count("[INFO] OK. Ready to release USB Device.\n"), 1);
}

constexpr screencapture::MessageProcessorTimings kShortWait{std::chrono::milliseconds(200)};

TEST_F(ProcessorTest, CloseSessionWithoutRelsGivesUpAfterTheWait) {
  Make(false, kShortWait);
  Receive(SyncBody("cwpa", 1, 1, U64(0x10)));
  writer->Take();
  // RELS before CloseSession do not count, and never block the reader.
  Receive(AsynBody("rels", 0x10));
  Receive(AsynBody("rels", 0x10));
  auto start = std::chrono::steady_clock::now();
  processor->CloseSession();
  auto took = std::chrono::steady_clock::now() - start;
  // With nothing counted, the first wait lasts at least the 200 ms releaseWait; only HPA0 and one
  // HPD0 go out and one time-out is logged.
  EXPECT_GE(took, kShortWait.releaseWait);
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{AsynFrame("hpa0", 0x10), AsynFrame("hpd0", 1)}));
  EXPECT_EQ(log.Count("[INFO] Telling device to stop streaming..\n"), 1);
  EXPECT_EQ(log.Count("[INFO] Waiting for device to tell us to stop..\n"), 1);
  EXPECT_EQ(log.Count("[WARN] Timed out waiting for device closing\n"), 1);
  // A RELS after the time-out does not block either.
  Receive(AsynBody("rels", 0x10));
  // Three debug lines: two RELS before CloseSession and one after the time-out.
  EXPECT_EQ(log.Count("[DEBUG] Rcv:ASYN_RELS{ClockRef:10}"), 3);
}

TEST_F(ProcessorTest, CloseSessionWithOneRelsTimesOutOnTheSecond) {
  Make(false, kShortWait);
  // The one RELS comes before the first wait, so it surely counts: only the
  // second wait can time out.
  writer->onWrite = [&](const Vec& frame) {
    // HPA0 carries reference 0 because no CWPA came, and the single RELS is delivered from inside
    // that write.
    if (frame == AsynFrame("hpa0", 0)) Receive(AsynBody("rels", 0));
  };
  processor->CloseSession();
  writer->onWrite = nullptr;
  EXPECT_EQ(log.Count("[WARN] Timed out waiting for device closing\n"), 1);
  // No final HPD0; HPA0 carries the zero reference when no CWPA came.
  EXPECT_EQ(writer->Take(), (std::vector<Vec>{AsynFrame("hpa0", 0), AsynFrame("hpd0", 1)}));
}

TEST(MessageProcessorTimings, Defaults) {
  // Make without arguments uses the suite limit, so only a test that passes default timings, like
  // the last one, sees these three seconds.
  EXPECT_EQ(screencapture::MessageProcessorTimings{}.releaseWait, std::chrono::seconds(3));
}

TEST_F(ProcessorTest, CloseSessionRealThreeSecondWait) {
  // Default timings and no RELS: the call waits the full three seconds once, logs one time-out and
  // writes two frames.
  Make(false, screencapture::MessageProcessorTimings{});
  auto start = std::chrono::steady_clock::now();
  processor->CloseSession();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(log.Count("Timed out waiting for device closing"), 1);  // one wait, not two
  EXPECT_EQ(writer->Take().size(), 2u);
}

}  // namespace
}  // namespace processortest
