/*
 * Unit tests for how wire values are parsed, written and shown: length-and-magic element headers,
 * hex dumps, NSNumber, CMTime, CMClock, the audio stream description, the WAV header and NALU
 * listings. Each test builds its input with the wire helpers and checks the parsed value, the
 * written bytes or the exact error text. Two tests run outside programs as reference readers:
 * hexdump for the dump layout and ffprobe for a written WAV file. The CMClock test swaps in its
 * own time source, so its results do not depend on the real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "screencapture/common/element.h"
#include "screencapture/common/fourcc.h"
#include "screencapture/common/hex_dump.h"
#include "screencapture/common/nsnumber.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/cmclock.h"
#include "screencapture/coremedia/cmtime.h"
#include "screencapture/coremedia/nalu.h"
#include "screencapture/coremedia/wav_header.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wire.h"

namespace screencapture {
namespace {
using namespace wire;
using common::FourCC;

// El puts an 8-byte header before the payload, so "sbuf" with 2 payload bytes declares 8 + 2 = 10;
// the extra 03 still shows up in rest.
TEST(Element, HeaderCheck) {
  // The remainder runs to the end of the given bytes, past the declared length.
  auto ok = common::ParseLengthAndMagic(B(Cat({El("sbuf", H("01 02")), H("03")})), FourCC("sbuf"));
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.length, 10u);
  EXPECT_EQ(ok.rest.ToVector(), H("01 02 03"));

  // The declared 20 is more than the 10 bytes on hand, so the header is refused: length is 0 and
  // rest keeps all 10 bytes.
  auto tooLong = common::ParseLengthAndMagic(B(ElLen(20, "sbuf", H("01 02"))), FourCC("sbuf"));
  EXPECT_EQ(tooLong.err.Message(), "invalid length in header: 20 but only received: 10 bytes");
  EXPECT_EQ(tooLong.length, 0u);
  EXPECT_EQ(tooLong.rest.size(), 10u);

  // The found code is shown in wire order, as text and as a number, with a dump.
  Vec sbuf = El("sbuf", {});
  // The magic is stored reversed, so "sbuf" sits on the wire as 66 75 62 73 ("fubs"). Read
  // little-endian, those bytes give 0x73627566.
  auto wrong = common::ParseLengthAndMagic(B(sbuf), FourCC("sdat"));
  EXPECT_EQ(wrong.err.Message(),
            "unknown magic type:fubs (0x73627566), cannot parse value "
            "00000000  08 00 00 00 66 75 62 73                           |....fubs|\n");

  // A declared length below 8 is the caller's business; fewer than 8 bytes are refused.
  EXPECT_FALSE(common::ParseLengthAndMagic(B(ElLen(0, "sbuf", {})), FourCC("sbuf")).err);
  // Every prefix of 0 to 7 bytes is too short to hold both the length and the magic.
  for (size_t n = 0; n < 8; n++) {
    auto shortInput = common::ParseLengthAndMagic(B(Vec(sbuf.begin(), sbuf.begin() + n)), FourCC("sbuf"));
    EXPECT_TRUE(shortInput.err) << n;
  }

  Vec target(8);
  // The length goes out little-endian, so 0x1234 becomes 34 12 00 00, followed by the magic in
  // wire order.
  common::WriteLengthAndMagic(target, 0x1234, FourCC("sbuf"));
  EXPECT_EQ(target, H("34 12 00 00 66 75 62 73"));
}

// -v stops hexdump from folding repeated lines into '*', and LC_ALL=C keeps which bytes print as
// text the same in every locale. The sizes cover empty input, a partial line, exactly one line,
// one line plus a byte and several lines.
TEST(HexDump, MatchesHexdumpCanonicalForm) {
  testsupport::TempDir dir;
  for (size_t n : {0, 1, 15, 16, 17, 33}) {
    Vec data(n);
    // i * 37 + 20 wraps at 256, so one run mixes printable bytes with control and high bytes.
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 37 + 20);  // printable and not
    testsupport::WriteFile(dir / "in", std::string(data.begin(), data.end()));
    auto r = testsupport::RunProcess("/usr/bin/hexdump", {"-C", "-v", (dir / "in").string()}, "",
                                     {{"LC_ALL", "C"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = r.out;
    // hexdump ends with the offset of the end; our dump does not.
    expected.erase(expected.rfind('\n', expected.size() - 2) + 1);
    // With no bytes the expected text is empty, whatever hexdump printed.
    if (n == 0) expected.clear();
    EXPECT_EQ(common::HexDump(data), expected) << n;
  }
}

TEST(HexDump, CappedAt256Bytes) {
  Vec big(1000, 0x41);
  std::string capped = common::HexDumpCapped(big);
  // Past 256 bytes, only the first 256 are dumped and "..." is appended; exactly 256 bytes gets no
  // marker.
  EXPECT_EQ(capped, common::HexDump(Vec(256, 0x41)) + "...");
  EXPECT_EQ(common::HexDumpCapped(Vec(256, 0x41)), common::HexDump(Vec(256, 0x41)));
}

TEST(NSNumber, ParseAndWrite) {
  // The first byte selects the type and the payload is little-endian: type 3 with 2a 00 00 00 is
  // 42.
  auto i32 = common::NewNSNumber(B(H("03 2a 00 00 00")));
  ASSERT_FALSE(i32.err);
  EXPECT_EQ(i32.value.IntValue, 42u);
  EXPECT_EQ(i32.value.String(), "Int32[42]");
  // Int32 values are shown unsigned, so ff ff ff ff prints as 4294967295 rather than -1.
  EXPECT_EQ(common::NewNSNumber(B(H("03 ff ff ff ff"))).value.String(), "Int32[4294967295]");
  // 0x8000000000000001 is 9223372036854775809, which only fits because the value is unsigned.
  EXPECT_EQ(common::NewNSNumber(B(H("04 01 00 00 00 00 00 00 80"))).value.String(), "UInt64[9223372036854775809]");
  // Little-endian, these bytes are the IEEE double 0x3FF8000000000000, which is 1.5.
  auto f64 = common::NewNSNumber(B(Cat({H("06"), H("00 00 00 00 00 00 f8 3f")})));
  EXPECT_EQ(f64.value.FloatValue, 1.5);
  EXPECT_EQ(f64.value.String(), "Float64[1.500000]");
  // Type 5 parses and keeps its raw 4 bytes in IntValue (0x3fc00000), but it has no text form.
  auto f32 = common::NewNSNumber(B(H("05 00 00 c0 3f")));
  ASSERT_FALSE(f32.err);
  EXPECT_EQ(f32.value.IntValue, 0x3fc00000u);
  EXPECT_EQ(f32.value.String(), "Invalid Type Specifier");

  // The payload must be exactly the type's size, so 8 bytes for type 3 is refused. The message
  // carries a dump of the whole input, and the value stays default.
  auto wrongLength = common::NewNSNumber(B(H("03 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(wrongLength.err.Message(), "the NSNumber, type 3 should contain 4 bytes: " +
                                           common::HexDump(H("03 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(wrongLength.value, common::NSNumber{});
  EXPECT_EQ(common::NewNSNumber(B(H("04 00"))).err.Message(),
            "the NSNumber, type 4 should contain 8 bytes: " + common::HexDump(H("04 00")));
  // Only the first 44 characters are compared, so the dump that follows the message does not
  // matter here.
  EXPECT_EQ(common::NewNSNumber(B(H("05 00"))).err.Message().substr(0, 44),
            "the NSNumber, type 5 should contain 4 bytes:");
  EXPECT_EQ(common::NewNSNumber(B(H("06"))).err.Message().substr(0, 44),
            "the NSNumber, type 6 should contain 8 bytes:");
  EXPECT_EQ(common::NewNSNumber(B(H("07 00 00 00 00"))).err.Message(), "unknown NSNumber type 7");
  // Empty input has no type byte and is an error.
  EXPECT_TRUE(common::NewNSNumber(B({})).err);

  EXPECT_EQ(common::NewNSNumberInt32(0).ToBytes(), H("03 00 00 00 00"));
  EXPECT_EQ(common::NewNSNumberFloat64(1.0).ToBytes(), H("06 00 00 00 00 00 00 f0 3f"));
  // The type byte is written first, then the value little-endian.
  EXPECT_EQ(common::NewNSNumberUInt64(0x0102030405060708).ToBytes(), H("04 08 07 06 05 04 03 02 01"));
}

// ToBytes cannot write type 5 or any unknown type: it prints the type and exits with status 1. The
// anchored pattern for 5 requires that line and nothing else on stderr.
TEST(NSNumberDeathTest, WritingAnUnsupportedTypeEndsTheProcess) {
  common::NSNumber f32{.typeSpecifier = 5};
  EXPECT_EXIT(f32.ToBytes(), ::testing::ExitedWithCode(1), "^Unknown NSNumber type: 5\n$");
  common::NSNumber other{.typeSpecifier = 9};
  EXPECT_EXIT(other.ToBytes(), ::testing::ExitedWithCode(1), "Unknown NSNumber type: 9");
}

TEST(CMTime, ParseWriteAndText) {
  // The record is 24 bytes: an 8-byte value, a 4-byte scale, 4-byte flags and an 8-byte epoch. The
  // trailing ff is ignored, and 23 bytes are too few.
  Vec bytes = Cat({Time(0x1122334455667788, 48000, 1, 7), H("ff")});
  auto t = coremedia::NewCMTimeFromBytes(bytes);
  ASSERT_FALSE(t.err);
  EXPECT_EQ(t.value, (coremedia::CMTime{0x1122334455667788, 48000, 1, 7}));
  EXPECT_EQ(t.value.String(), "CMTime{1234605616436508552/48000, flags:KCMTimeFlagsHasBeenRounded, epoch:7}");
  EXPECT_TRUE(coremedia::NewCMTimeFromBytes(Vec(23)).err);

  Vec out(24);
  ASSERT_FALSE(t.value.Serialize(out));
  EXPECT_EQ(out, Vec(bytes.begin(), bytes.begin() + 24));
  // Serializing into 23 bytes fails before anything is written, so the 0xEE filler is left
  // untouched.
  Vec small(23, 0xEE);
  EXPECT_EQ(t.value.Serialize(small).Message(), "serializing CMTime failed, not enough space in byte slice:23");
  EXPECT_EQ(small, Vec(23, 0xEE));

  // Names are looked up by exact value, not bit by bit, so flags 3 (1 | 2) shows as unknown.
  const std::pair<uint32_t, const char*> flags[] = {
      {0, "KCMTimeFlagsValid"},           {1, "KCMTimeFlagsHasBeenRounded"},
      {2, "KCMTimeFlagsPositiveInfinity"}, {4, "KCMTimeFlagsNegativeInfinity"},
      {8, "KCMTimeFlagsIndefinite"},       {14, "KCMTimeFlagsImpliedValueFlagsMask"},
      {3, "unknown"}};
  for (auto [f, name] : flags) {
    EXPECT_EQ((coremedia::CMTime{1, 2, f, 3}.String()), fmt::format("CMTime{{1/2, flags:{}, epoch:3}}", name));
  }
}

// The clock keeps the time-source reading at creation and reports nanoseconds elapsed since then,
// at scale 1e9 with flags 1.
TEST(CMClock, CountsNanosecondsFromItsCreation) {
  int64_t now = 5'000'000'000;
  auto clock = coremedia::NewCMClockWithTimeSource(0x10005, [&] { return now; });
  EXPECT_EQ(clock.ID, 0x10005u);
  now += 1'500'000'000;
  EXPECT_EQ(clock.GetTime(), (coremedia::CMTime{1'500'000'000, 1'000'000'000, 1, 0}));

  // Another scale applies the factor, truncated.
  clock.TimeScale = 48000;
  clock.factor = 0.5;
  now = 5'000'000'003;
  EXPECT_EQ(clock.GetTime(), (coremedia::CMTime{1, 48000, 1, 0}));

  // The zero clock stands still at value 0, scale 0.
  EXPECT_EQ(coremedia::CMClock{}.GetTime(), (coremedia::CMTime{0, 0, 1, 0}));

  // The host clock gets the given ID, a scale of one billion and factor 1.
  auto host = coremedia::NewCMClockWithHostTime(7);
  EXPECT_EQ(host.TimeScale, 1'000'000'000u);
  EXPECT_EQ(host.factor, 1.0);
  EXPECT_EQ(host.GetTime().CMTimeFlags, 1u);
}

TEST(AudioStreamBasicDescription, ParseWriteAndDefault) {
  // The first 8 bytes are the double 48000.0, followed by the lpcm code and seven u32 fields, 40
  // bytes in all. A 39-byte prefix is refused, and the trailing aa bb is ignored.
  Vec record = Cat({H("00 00 00 00 00 70 e7 40"), Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16),
                    U32(0), H("aa bb")});
  auto a = coremedia::NewAudioStreamBasicDescriptionFromBytes(record);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value, coremedia::DefaultAudioStreamBasicDescription());
  EXPECT_EQ(a.value.String(),
            "{SampleRate:48000.000000,FormatFlags:12,BytesPerPacket:4,FramesPerPacket:1,BytesPerFrame:4,"
            "ChannelsPerFrame:2,BitsPerChannel:16,Reserved:0}");
  EXPECT_TRUE(coremedia::NewAudioStreamBasicDescriptionFromBytes(Vec(record.begin(), record.begin() + 39)).err);

  // The written 56 bytes still carry lpcm even though FormatID is set to "aac ", and the sample
  // rate is repeated twice after the 40-byte record.
  auto other = a.value;
  other.FormatID = FourCC("aac ");
  Vec out(56);
  other.SerializeAudioStreamBasicDescription(std::span<uint8_t, 56>(out.data(), 56));
  Vec rate = H("00 00 00 00 00 70 e7 40");
  EXPECT_EQ(out, Cat({rate, Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0), rate, rate}));
}

TEST(WavHeader, BytesForZeroAndOneSecond) {
  // The 44-byte header describes 2 channels at 48000 Hz and 16 bits: the byte rate is 48000 * 2 *
  // 2 = 192000 and each block is 4 bytes. The RIFF size is 36 plus the data size.
  auto zero = coremedia::GetWavHeaderBytes(0);
  ASSERT_FALSE(zero.err);
  EXPECT_EQ(zero.value, Cat({Str("RIFF"), U32(36), Str("WAVE"), Str("fmt "), U32(16), U16(1), U16(2), U32(48000),
                             U32(192000), U16(4), U16(16), Str("data"), U32(0)}));
  // One second is 192000 bytes, so the RIFF size at offset 4 is 192036 and the data size at offset
  // 40 is 192000.
  auto second = coremedia::GetWavHeaderBytes(192000).value;
  EXPECT_EQ(Vec(second.begin() + 4, second.begin() + 8), U32(192036));
  EXPECT_EQ(Vec(second.begin() + 40, second.end()), U32(192000));
}

// The RIFF size (data + 36) and the data size are each capped at 0xFFFFFFFF on their own. At limit
// - 36 the sum only just fits. At limit - 35 the sum is capped while the data size stays exact.
TEST(WavHeader, SizesBeyond32BitsClampEachFieldOnItsOwn) {
  const uint64_t limit = 0xFFFFFFFFull;
  struct Case {
    uint64_t data;
    uint32_t chunk, dataField;
  } cases[] = {
      {limit - 36, 0xFFFFFFFF, 0xFFFFFFDB},
      {limit - 35, 0xFFFFFFFF, 0xFFFFFFDC},  // the data size still fits and stays exact
      {limit, 0xFFFFFFFF, 0xFFFFFFFF},
      {limit + 1, 0xFFFFFFFF, 0xFFFFFFFF},
      {uint64_t{1} << 40, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    auto h = coremedia::GetWavHeaderBytes(c.data).value;
    EXPECT_EQ(Vec(h.begin() + 4, h.begin() + 8), U32(c.chunk)) << c.data;
    EXPECT_EQ(Vec(h.begin() + 40, h.end()), U32(c.dataField)) << c.data;
  }
}

// The file starts with 44 zero bytes as a placeholder, the PCM follows, and then WriteWavHeader
// fills in the header.
TEST(WavHeader, FfprobeReadsOurFile) {
  testsupport::TempDir dir;
  std::string path = (dir / "a.wav").string();
  auto file = platform::File::Open(path, platform::File::Mode::Truncate);
  ASSERT_FALSE(file.err);
  // 96000 / 192000 bytes per second is 0.5 s, which ffprobe has to report.
  const size_t pcmBytes = 96000;  // half a second
  ASSERT_FALSE(file.value.WriteAll(std::string(44, '\0')));
  std::string pcm(pcmBytes, '\0');
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(file.value.WriteAll(pcm));
  ASSERT_FALSE(coremedia::WriteWavHeader(pcmBytes, file.value));
  // The write position did not move: appending continues after the PCM.
  ASSERT_FALSE(file.value.WriteAll(std::string(4, '\0')));
  file.value.Close();
  ASSERT_EQ(testsupport::ReadFile(path).size(), 44 + pcmBytes + 4);

  auto r = testsupport::RunProcess(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration",
                           "-of", "default=noprint_wrappers=1", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("codec_name=pcm_s16le"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sample_rate=48000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("channels=2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("duration=0.500000"), std::string::npos) << r.out;
}

TEST(NaluDetails, ListsUnitsAndStopsAtTheEnd) {
  // Each unit is a 4-byte big-endian length, then a header byte whose low 5 bits give the type:
  // 0x67 gives 7, a sequence parameter set.
  EXPECT_EQ(coremedia::GetNaluDetails({}), "[]");
  EXPECT_EQ(coremedia::GetNaluDetails(H("00 00 00 02 67 42")), "[{len:2 type:sequence parameter set},]");
  // 0x65 gives 5 (IDR), 0x06 gives 6 (SEI) and 0x7f gives 31, which has no name.
  EXPECT_EQ(coremedia::GetNaluDetails(H("00 00 00 01 65 00 00 00 02 06 05 00 00 00 01 7f")),
            "[{len:1 type:IDR},{len:2 type:SEI},{len:1 type:undefined},]");
  // 0x6d gives 13 and 0x76 gives 22, both shown as extended, while 0x77 gives 23, which is
  // undefined.
  EXPECT_EQ(coremedia::GetNaluDetails(H("00 00 00 01 6d 00 00 00 01 76 00 00 00 01 77")), "[{len:1 type:extended},{len:1 type:extended},{len:1 type:undefined},]");
  // Fewer than 5 bytes where a unit starts, and a unit running past the end.
  EXPECT_EQ(coremedia::GetNaluDetails(H("00 00 00 01 65 00 00")), "[{len:1 type:IDR},{truncated:2 bytes},]");
  // A length running past the end is still listed with its type, and then the listing stops.
  EXPECT_EQ(coremedia::GetNaluDetails(H("ff ff ff ff 41 00")), "[{len:4294967295 type:coded slice},]");
  EXPECT_EQ(coremedia::GetNaluDetails(H("00 00 00 05 41 00")), "[{len:5 type:coded slice},]");
}

}  // namespace
}  // namespace screencapture
