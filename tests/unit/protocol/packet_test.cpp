/*
 * Checks the byte-exact output of the host packet builders and the reply serializers, then each
 * sync and async parser's fields, debug text and rejection messages. Sync bodies carry a magic,
 * the clock reference, the type code and the correlation id. Async bodies carry a magic, the clock
 * reference and the type. Parsers receive the body without its leading length. Every reply shares
 * one layout: total length, the reply code, the correlation id as a U64, a U32 zero, then a
 * per-packet payload.
 */
#include <gtest/gtest.h>

#include "screencapture/common/fourcc.h"
#include "screencapture/packet/asyn_packets.h"
#include "screencapture/packet/header.h"
#include "screencapture/packet/host_packets.h"
#include "screencapture/packet/sync_packets.h"
#include "support/wire.h"
#include "util/format.h"

namespace screencapture::packet {
namespace {
using namespace wire;

// A 42-byte dictionary: an 8-byte header plus one 34-byte entry, whose 13-byte string key and
// 13-byte Int32 number fill it (8 + 13 + 13).
const Vec kErrorDict = H("2a 00 00 00 74 63 69 64 22 00 00 00 76 79 65 6b 0d 00 00 00 6b 72 74 73 45 72 72 6f 72"
                         "0d 00 00 00 76 62 6d 6e 03 00 00 00 00");

TEST(Packets, ReplyBytes) {
  auto cwpa = NewSyncCwpaPacketFromBytes(B(SyncBody("cwpa", 1, 7, U64(0x10))));
  ASSERT_FALSE(cwpa.err);
  // 28 bytes = 4 length + 4 code + 8 for correlation 7 + 4 zero + 8 for device clock ref 0x10. The
  // integers are little-endian.
  EXPECT_EQ(cwpa.value.NewReply(0x10),
            H("1C 00 00 00 79 6C 70 72 07 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00"));

  SyncAfmtPacket afmt;
  afmt.CorrelationID = 5;
  // 0x3E = 62: the 20-byte reply header plus the 42-byte dictionary.
  EXPECT_EQ(afmt.NewReply(), Cat({H("3E 00 00 00 79 6C 70 72 05 00 00 00 00 00 00 00 00 00 00 00"), kErrorDict}));

  SyncSkewPacket skew{0, 9};
  // The skew reply's payload is the given rate as an 8-byte double, 28 bytes in all.
  EXPECT_EQ(skew.NewReply(48000.0), Cat({H("1C 00 00 00"), Code("rply"), U64(9), U32(0), H("00 00 00 00 00 70 e7 40")}));

  SyncTimePacket time{0, 3};
  auto timeReply = time.NewReply({0x1234, 1000000000, 1, 0});
  ASSERT_FALSE(timeReply.err);
  // 44 bytes = the 20-byte header plus a 24-byte CMTime.
  EXPECT_EQ(timeReply.value, Cat({U32(44), Code("rply"), U64(3), U32(0), Time(0x1234, 1000000000, 1, 0)}));

  // Replies with no payload of their own still end with a U32 zero, 24 bytes in all.
  EXPECT_EQ(SyncOgPacket({0, 4, 0}).NewReply(), Cat({U32(24), Code("rply"), U64(4), U32(0), U32(0)}));
  EXPECT_EQ(SyncStopPacket({0, 6}).NewReply(), Cat({U32(24), Code("rply"), U64(6), U32(0), U32(0)}));
  // Clok and cvrp replies put the given 64-bit value after the header. The packet's own clock ref
  // does not appear in them.
  EXPECT_EQ(SyncClokPacket({5, 8}).NewReply(0x10005), Cat({U32(28), Code("rply"), U64(8), U32(0), U64(0x10005)}));
  EXPECT_EQ(SyncCvrpPacket({1, 2, 0x20, {}}).NewReply(0x1000CF), Cat({U32(28), Code("rply"), U64(2), U32(0), U64(0x1000CF)}));
}

TEST(Packets, HostPacketBytes) {
  // 20 bytes: length, magic, a U64 clock ref of 1, then the type code.
  EXPECT_EQ(NewAsynHPD0(), H("14 00 00 00 6E 79 73 61 01 00 00 00 00 00 00 00 30 64 70 68"));
  // The need packet carries the given clock ref in the U64 slot.
  EXPECT_EQ(AsynNeedPacketBytes(0xAB), H("14 00 00 00 6E 79 73 61 AB 00 00 00 00 00 00 00 64 65 65 6E"));
  EXPECT_EQ(NewAsynHPA0(0x77), Cat({U32(20), Code("asyn"), U64(0x77), Code("hpa0")}));
  // A ping is 16 bytes: length, code, then a U32 0 and a U32 1.
  EXPECT_EQ(NewPingPacketAsBytes(), H("10 00 00 00 67 6E 69 70 00 00 00 00 01 00 00 00"));

  // The builders and the support frames must agree byte for byte.
  EXPECT_EQ(NewAsynHpd1Packet(CreateHpd1DeviceInfoDict()), Hpd1Frame());
  EXPECT_EQ(NewAsynHpa1Packet(CreateHpa1DeviceInfoDict(), 0x10), Hpa1Frame(0x10));
}

TEST(Packets, SyncParsers) {
  auto cwpa = NewSyncCwpaPacketFromBytes(B(SyncBody("cwpa", 1, 7, U64(0x10))));
  // Numbers print in hex without a prefix: 0x10 shows as 10.
  EXPECT_EQ(cwpa.value.String(), "SYNC_CWPA{ClockRef:1, CorrelationID:7, DeviceClockRef:10}");
  // A clock ref other than 1 is refused here, just as 0x3f is refused for cvrp below.
  EXPECT_EQ(NewSyncCwpaPacketFromBytes(B(SyncBody("cwpa", 2, 7, U64(0x10)))).err.Message(),
            "CWPA packet should have empty CFTypeID for ClockRef but has:2");

  Vec dict = El("dict", StrEntry("Valeria", El("bulv", H("01"))));
  auto cvrp = NewSyncCvrpPacketFromBytes(B(SyncBody("cvrp", 1, 0xAB, Cat({U64(0x20), dict}))));
  ASSERT_FALSE(cvrp.err);
  EXPECT_EQ(cvrp.value.DeviceClockRef, 0x20u);
  EXPECT_EQ(cvrp.value.String(),
            "SYNC_CVRP{ClockRef:1, CorrelationID:ab, DeviceClockRef:20, Payload:StringKeyDict:[{Valeria : true},]}");
  EXPECT_EQ(NewSyncCvrpPacketFromBytes(B(SyncBody("cvrp", 0x3f, 1, Cat({U64(0x20), dict})))).err.Message(),
            "CVRP packet should have empty CFTypeID for ClockRef but has:3f");
  // Two bytes after the device clock ref cannot form a dictionary.
  EXPECT_TRUE(NewSyncCvrpPacketFromBytes(B(SyncBody("cvrp", 1, 1, Cat({U64(0x20), H("01 02")})))).err);

  Vec asbd = Cat({H("00 00 00 00 00 70 e7 40"), Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0)});
  auto afmt = NewSyncAfmtPacketFromBytes(B(SyncBody("afmt", 0x99, 3, asbd)));
  ASSERT_FALSE(afmt.err);
  // The first 8 bytes of the 40-byte format are the sample rate as a double.
  EXPECT_EQ(afmt.value.AudioStreamBasicDescription.SampleRate, 48000.0);
  auto badAfmt = NewSyncAfmtPacketFromBytes(B(SyncBody("afmt", 0x99, 3, H("00 01"))));
  EXPECT_EQ(badAfmt.err.Message(),
            "Error parsing AudioStreamBasicDescription data in asyn afmt: unexpected end of data: an audio format "
            "needs 40 bytes, got 2, ");
  // A failed payload keeps the header fields that were already read.
  EXPECT_EQ(badAfmt.value.ClockRef, 0x99u);
  EXPECT_EQ(badAfmt.value.CorrelationID, 3u);

  // These four types accept a body that ends right after the correlation id.
  EXPECT_EQ(NewSyncClokPacketFromBytes(B(SyncBody("clok", 5, 8, {}))).value.String(), "SYNC_CLOK{ClockRef:5, CorrelationID:8}");
  EXPECT_EQ(NewSyncTimePacketFromBytes(B(SyncBody("time", 5, 8, {}))).value.String(), "SYNC_TIME{ClockRef:5, CorrelationID:8}");
  EXPECT_EQ(NewSyncSkewPacketFromBytes(B(SyncBody("skew", 5, 8, {}))).value.String(), "SYNC_SKEW{ClockRef:5, CorrelationID:8}");
  EXPECT_EQ(NewSyncStopPacketFromBytes(B(SyncBody("stop", 5, 8, {}))).value.String(), "SYNC_STOP{ClockRef:5, CorrelationID:8}");
  EXPECT_EQ(NewSyncOgPacketFromBytes(B(SyncBody("go! ", 5, 8, U32(3)))).value.String(),
            "SYNC_OG{ClockRef:5, CorrelationID:8, Unknown:3}");
  // go! needs its 4-byte field, so 3 bytes fail.
  EXPECT_TRUE(NewSyncOgPacketFromBytes(B(SyncBody("go! ", 5, 8, H("01 02 03")))).err);

  // The type shows in wire order; the whole body in hexadecimal.
  Vec notOg = SyncBody("clok", 5, 8, {});
  EXPECT_EQ(NewSyncOgPacketFromBytes(B(notOg)).err.Message(), "invalid packet type:'kolc' - packethex: " + util::Hex(notOg));
  Vec og = SyncBody("go! ", 5, 8, U32(0));
  EXPECT_EQ(NewSyncClokPacketFromBytes(B(og)).err.Message(), "invalid packet type:' !og' - packethex: " + util::Hex(og));
  Vec asyn = AsynBody("clok", 5, Vec(8));
  EXPECT_EQ(NewSyncClokPacketFromBytes(B(asyn)).err.Message(), "invalid packet magic 'nysa' - packethex: " + util::Hex(asyn));

  // Header read, correlation id missing: the clock reference is kept.
  Vec clok = SyncBody("clok", 5, 8, {});
  // 20 bytes end 4 bytes into the 8-byte correlation id.
  auto shortSync = NewSyncClokPacketFromBytes(B(Vec(clok.begin(), clok.begin() + 20)));
  EXPECT_TRUE(shortSync.err);
  EXPECT_EQ(shortSync.value.ClockRef, 5u);
  EXPECT_EQ(shortSync.value.CorrelationID, 0u);

  // Bodies in error texts are capped.
  Vec huge = SyncBody("clok", 1, 1, Vec(10000, 0xAA));
  // A 10000-byte payload, yet the message stays under 600 characters.
  std::string capped = NewSyncOgPacketFromBytes(B(huge)).err.Message();
  EXPECT_EQ(capped, "invalid packet type:'kolc' - packethex: " + util::HexCapped(huge));
  EXPECT_LT(capped.size(), 600u);
}

TEST(Packets, AsynParsers) {
  Vec sbuf = El("sbuf", El("sdat", H("01 02")));
  // eat! is read as sound, feed as video, and any other type falls back to sound.
  auto eat = NewAsynCmSampleBufPacketFromBytes(B(AsynBody("eat!", 0x33, sbuf)));
  ASSERT_FALSE(eat.err);
  EXPECT_EQ(eat.value.CMSampleBuf.MediaType, coremedia::kMediaTypeSound);
  EXPECT_EQ(eat.value.ClockRef, 0x33u);
  EXPECT_EQ(NewAsynCmSampleBufPacketFromBytes(B(AsynBody("feed", 1, sbuf))).value.CMSampleBuf.MediaType,
            coremedia::kMediaTypeVideo);
  EXPECT_EQ(NewAsynCmSampleBufPacketFromBytes(B(AsynBody("what", 1, sbuf))).value.CMSampleBuf.MediaType,
            coremedia::kMediaTypeSound);
  util::Bytes feedBody = B(AsynBody("feed", 1, sbuf));
  auto feed = NewAsynCmSampleBufPacketFromBytes(feedBody);
  // The sample data points into the packet's buffer rather than being copied.
  EXPECT_TRUE(feed.value.CMSampleBuf.SampleData.SharesBufferWith(feedBody));
  EXPECT_EQ(feed.value.String().substr(0, 31), "ASYN_SBUF{ClockRef:1, sBuf:{Out");
  // A container code other than sbuf is an error.
  EXPECT_TRUE(NewAsynCmSampleBufPacketFromBytes(B(AsynBody("feed", 1, El("sbux", {})))).err);

  EXPECT_EQ(NewAsynRelsPacketFromBytes(B(AsynBody("rels", 0xfe, {}))).value.String(), "ASYN_RELS{ClockRef:fe}");
  // The sprp body is a single key-value entry.
  auto sprp = NewAsynSprpPacketFromBytes(B(AsynBody("sprp", 2, StrEntry("ObeyEmptyMediaMarkers", El("bulv", H("01"))))));
  ASSERT_FALSE(sprp.err);
  EXPECT_EQ(sprp.value.String(), "ASYN_SPRP{ClockRef:2, Property:{ObeyEmptyMediaMarkers:true}}");
  // Two 4-byte floats, then a 24-byte CMTime.
  auto srat = NewAsynSratPacketFromBytes(B(AsynBody("srat", 2, Cat({H("00 00 80 3f 00 00 00 40"), Time(9, 10)}))));
  ASSERT_FALSE(srat.err);
  EXPECT_EQ(srat.value.String(),
            "ASYN_SRAT{ClockRef:2, Rate1:1.000000, Rate2:2.000000, Time:CMTime{9/10, flags:KCMTimeFlagsHasBeenRounded, epoch:0}}");
  // Both 4 bytes and 8 + 23 bytes fall short of the 32 that are needed.
  EXPECT_TRUE(NewAsynSratPacketFromBytes(B(AsynBody("srat", 2, H("00 00 80 3f")))).err);
  EXPECT_TRUE(NewAsynSratPacketFromBytes(B(AsynBody("srat", 2, Cat({U64(0), Vec(23)})))).err);
  EXPECT_EQ(NewAsynTbasPacketFromBytes(B(AsynBody("tbas", 2, U64(0xbeef)))).value.String(),
            "ASYN_TBAS{ClockRef:2, UnknownRef:beef}");
  // tbas needs 8 bytes, so a U32 fails.
  EXPECT_TRUE(NewAsynTbasPacketFromBytes(B(AsynBody("tbas", 2, U32(1)))).err);
  EXPECT_EQ(NewAsynTjmpPacketFromBytes(B(AsynBody("tjmp", 2, H("0a 0b")))).value.String(),
            "ASYN_TJMP{ClockRef:2, UnknownData:0a0b}");
  // tjmp accepts an empty payload as well.
  auto emptyTjmp = NewAsynTjmpPacketFromBytes(B(AsynBody("tjmp", 2, {})));
  ASSERT_FALSE(emptyTjmp.err);
  EXPECT_TRUE(emptyTjmp.value.UnknownData.empty());
}

}  // namespace
}  // namespace screencapture::packet
