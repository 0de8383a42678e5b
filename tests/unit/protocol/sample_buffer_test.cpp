/*
 * Exercises format description and sample buffer parsing on element trees built with the wire
 * helpers. VideoFdsc and Extensions build a video description whose extension dictionary holds an
 * avcC record under key 49, then key 105. Sbuf wraps children in a sample buffer. The tests cover
 * the parameter sets sliced from that record, the audio format, length checks and their messages,
 * each sample buffer child and its failure text, the debug strings, and a real encoded clip.
 * Parsed sample data and parameter sets are views that share the input buffer and keep it alive.
 */
#include <gtest/gtest.h>

#include "screencapture/common/fourcc.h"
#include "screencapture/common/hex_dump.h"
#include "screencapture/coremedia/format_descriptor.h"
#include "screencapture/coremedia/nalu.h"
#include "screencapture/coremedia/sample_buffer.h"
#include "support/h264_clip.h"
#include "support/media_recording.h"
#include "support/wire.h"

namespace screencapture::coremedia {
namespace {
using namespace wire;
using common::FourCC;

// Width and height are two U32s. media replaces the mdia code so that other media types can be
// tried.
Vec VideoFdsc(const Vec& extensions, const std::string& media = "vide") {
  return El("fdsc", Cat({El("mdia", Code(media)), El("vdim", Cat({U32(1170), U32(2532)})), El("codc", Code("avc1")),
                         extensions}));
}
// Index key 49 holds a dictionary whose key 105 holds the avcC bytes. The damaged cases below
// break each step of that path.
Vec Extensions(const Vec& avcC) { return El("extn", IdxEntry(49, El("dict", IdxEntry(105, El("datv", avcC))))); }

// The avcC record example: ten SPS bytes, four PPS bytes.
const Vec kAvcC = H("01 64 00 1f ff e1 00 0a  67 64 00 1f ac 2b 40 28 02 dd  01 00 04  68 ee 3c b0");

TEST(FormatDescriptor, VideoWithParameterSets) {
  auto fd = NewFormatDescriptorFromBytes(B(VideoFdsc(Extensions(kAvcC))));
  ASSERT_FALSE(fd.err) << fd.err.Message();
  EXPECT_EQ(fd.value.MediaType, FourCC("vide"));
  EXPECT_EQ(fd.value.VideoDimensionWidth, 1170u);
  EXPECT_EQ(fd.value.VideoDimensionHeight, 2532u);
  EXPECT_EQ(fd.value.Codec, FourCC("avc1"));
  // avcC bytes 6–7 give the SPS length 0x000a = 10, so the SPS is bytes 8..17. Byte 18 counts one
  // PPS, and bytes 19–20 give its length 4, so the PPS is bytes 21..24.
  EXPECT_EQ(fd.value.SPS.ToVector(), Vec(kAvcC.begin() + 8, kAvcC.begin() + 18));
  EXPECT_EQ(fd.value.PPS.ToVector(), Vec(kAvcC.begin() + 21, kAvcC.end()));
  EXPECT_EQ(fd.value.String(),
            "fdsc:{MediaType:Video, VideoDimension:(1170x2532), Codec:AVC-1, PPS:68ee3cb0, SPS:6764001fac2b402802dd, "
            "Extensions:IndexKeyDict:[{49 : IndexKeyDict:[{105 : 0x0164001fffe1000a6764001fac2b402802dd01000468ee3cb0},]},]}");

  // A media type other than "soun" is read as video.
  auto other = NewFormatDescriptorFromBytes(B(VideoFdsc(Extensions(kAvcC), "muxx")));
  ASSERT_FALSE(other.err);
  EXPECT_EQ(other.value.MediaType, FourCC("vide"));
}

TEST(FormatDescriptor, LongSequenceParameterSetUsesTheFull16BitLength) {
  Vec sps(300, 0x67);
  // Bytes 6–7 are 0x012c = 300. Reading only byte 7 would give 44 and misplace the PPS.
  Vec avcC = Cat({H("01 64 00 1f ff e1 01 2c"), sps, H("01 00 02 68 ce")});
  auto fd = NewFormatDescriptorFromBytes(B(VideoFdsc(Extensions(avcC))));
  ASSERT_FALSE(fd.err);
  EXPECT_EQ(fd.value.SPS.ToVector(), sps);
  EXPECT_EQ(fd.value.PPS.ToVector(), H("68 ce"));
}

TEST(FormatDescriptor, MissingOrDamagedParameterSetsAreLoggedNotFailed) {
  // Each case still parses, leaving SPS and PPS empty. In the 20-byte case the SPS ends at byte 17
  // and the count sits at byte 18, but the PPS length needs bytes 19 and 20, and only 19 is
  // present.
  const Vec cases[] = {
      El("extn", {}),                                                     // no key 49
      El("extn", IdxEntry(49, El("dict", IdxEntry(7, El("datv", kAvcC))))),  // no key 105
      El("extn", IdxEntry(49, El("strv", Str("x")))),                     // 49 is no dictionary
      El("extn", IdxEntry(49, El("dict", IdxEntry(105, El("strv", Str("x")))))),  // 105 is no byte array
      Extensions(Vec(kAvcC.begin(), kAvcC.begin() + 7)),                  // shorter than its header
      Extensions(Vec(kAvcC.begin(), kAvcC.begin() + 20)),                 // SPS fits, PPS length cut
      Extensions(Vec(kAvcC.begin(), kAvcC.end() - 1)),                    // PPS runs past the end
  };
  for (const auto& extn : cases) {
    // A fresh capture per case, so Count sees only the output of this parse.
    testsupport::LogCapture log;
    auto fd = NewFormatDescriptorFromBytes(B(VideoFdsc(extn)));
    ASSERT_FALSE(fd.err) << fd.err.Message();
    EXPECT_TRUE(fd.value.SPS.empty());
    EXPECT_TRUE(fd.value.PPS.empty());
    // Exactly one line, so the failure is neither silent nor logged twice.
    EXPECT_EQ(log.Count("[ERROR] FDSC did not contain PPS/SPS\n"), 1) << log.Text();
  }
}

TEST(FormatDescriptor, Audio) {
  Vec asbd = Cat({H("00 00 00 00 00 70 e7 40"), Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0)});
  // The asbd element carries 2 bytes beyond the 40-byte format, and they are ignored.
  auto fd = NewFormatDescriptorFromBytes(B(El("fdsc", Cat({El("mdia", Code("soun")), El("asbd", Cat({asbd, H("ff ff")}))}))));
  ASSERT_FALSE(fd.err) << fd.err.Message();
  EXPECT_EQ(fd.value.MediaType, FourCC("soun"));
  EXPECT_EQ(fd.value.AudioStreamBasicDescription, DefaultAudioStreamBasicDescription());
  // A sound description leaves the video dimensions at zero.
  EXPECT_EQ(fd.value.VideoDimensionWidth, 0u);
  EXPECT_EQ(fd.value.String(),
            "fdsc:{MediaType:Sound, AudioStreamBasicDescription: {SampleRate:48000.000000,FormatFlags:12,"
            "BytesPerPacket:4,FramesPerPacket:1,BytesPerFrame:4,ChannelsPerFrame:2,BitsPerChannel:16,Reserved:0}}");
  // The audio format needs its 40 bytes inside the "asbd" element.
  EXPECT_TRUE(NewFormatDescriptorFromBytes(B(El("fdsc", Cat({El("mdia", Code("soun")),
                                                             El("asbd", Vec(asbd.begin(), asbd.end() - 1))}))))
                  .err);
}

TEST(FormatDescriptor, LengthErrors) {
  // mdia must be 12 bytes, a header plus the code, so 13 is refused. vdim at 12 is refused where
  // 16 is needed, and codc at 16 where 12 is.
  EXPECT_EQ(NewFormatDescriptorFromBytes(B(El("fdsc", El("mdia", Cat({Code("vide"), H("00")}))))).err.Message(),
            "invalid length for media type: 13");
  EXPECT_EQ(NewFormatDescriptorFromBytes(
                B(El("fdsc", Cat({El("mdia", Code("vide")), El("vdim", U32(1))}))))
                .err.Message(),
            "invalid length for video dimension: 12");
  EXPECT_EQ(NewFormatDescriptorFromBytes(B(El("fdsc", Cat({El("mdia", Code("vide")), El("vdim", Cat({U32(1), U32(1)})),
                                                           El("codc", Cat({Code("avc1"), U32(0)}))}))))
                .err.Message(),
            "invalid length for codec: 16");
  // The element's own short length is no error: the children are read all the same.
  Vec fdsc = VideoFdsc(Extensions(kAvcC));
  // The fdsc is 133 bytes, so the first little-endian length byte holds the whole length, and 4
  // makes it shorter than its header.
  fdsc[0] = 4;
  EXPECT_FALSE(NewFormatDescriptorFromBytes(B(fdsc)).err);
}

Vec Sbuf(const Vec& children) { return El("sbuf", children); }

TEST(SampleBuffer, EveryChild) {
  Vec sample = H("00 00 00 02 65 88");
  // Six 24-byte CMTimes make two 72-byte timing entries, each with duration, presentation and
  // decode times. Entry 1's presentation time is the fifth one, 5/600.
  Vec stia = Cat({Time(1, 60), Time(2, 600), Time(3, 6000), Time(4, 60), Time(5, 600), Time(6, 6000)});
  Vec data = Sbuf(Cat({
      El("opts", Time(77, 1000000000)),
      El("stia", stia),
      El("sdat", sample),
      El("nsmp", U32(1)),
      El("ssiz", Cat({U32(6), U32(7), U32(8)})),
      VideoFdsc(Extensions(kAvcC)),
      El("satt", IdxEntry(1, El("bulv", H("01")))),
      El("sary", El("dict", IdxEntry(4, El("strv", Str("v"))))),
  }));
  util::Bytes packet = B(data);
  auto buf = NewCMSampleBufferFromBytesVideo(packet);
  ASSERT_FALSE(buf.err) << buf.err.Message();
  const CMSampleBuffer& b = buf.value;
  EXPECT_EQ(b.MediaType, kMediaTypeVideo);
  EXPECT_EQ(b.OutputPresentationTimestamp, (CMTime{77, 1000000000, 1, 0}));
  ASSERT_EQ(b.SampleTimingInfoArray.size(), 2u);
  EXPECT_EQ(b.SampleTimingInfoArray[1].PresentationTimeStamp, (CMTime{5, 600, 1, 0}));
  EXPECT_TRUE(b.HasSampleData());
  EXPECT_EQ(b.SampleData.ToVector(), sample);
  EXPECT_EQ(b.NumSamples, 1);
  // ssiz gives three sizes as written, regardless of nsmp being 1.
  EXPECT_EQ(b.SampleSizes, (std::vector<int64_t>{6, 7, 8}));
  EXPECT_TRUE(b.HasFormatDescription);
  EXPECT_EQ(b.FormatDescription.PPS.ToVector(), H("68 ee 3c b0"));
  EXPECT_TRUE(*b.Attachments.getValue(1)->As<bool>());
  EXPECT_EQ(*b.Sary.getValue(4)->As<std::string>(), "v");

  // The sample data and parameter sets are views of the packet, and keep it alive.
  EXPECT_TRUE(b.SampleData.SharesBufferWith(packet));
  EXPECT_TRUE(b.FormatDescription.SPS.SharesBufferWith(packet));
  util::Bytes kept = b.SampleData;
  // Dropping the packet and the parsed result leaves kept as the only holder of the storage.
  packet = util::Bytes();
  buf = {};
  EXPECT_EQ(kept.ToVector(), sample);

  // The same bytes through the audio entry point give a sound buffer.
  EXPECT_EQ(NewCMSampleBufferFromBytesAudio(B(data)).value.MediaType, kMediaTypeSound);
}

TEST(SampleBuffer, EmptyAndMinimalChildren) {
  auto empty = NewCMSampleBufferFromBytesVideo(B(Sbuf({})));
  ASSERT_FALSE(empty.err);
  EXPECT_FALSE(empty.value.HasSampleData());
  EXPECT_FALSE(empty.value.HasFormatDescription);
  EXPECT_EQ(empty.value.NumSamples, 0);
  EXPECT_EQ(empty.value.MediaType, kMediaTypeVideo);

  auto emptySdat = NewCMSampleBufferFromBytesVideo(B(Sbuf(El("sdat", {}))));
  ASSERT_FALSE(emptySdat.err);
  // An sdat with an empty body still counts as present, because presence is tracked apart from
  // length.
  EXPECT_TRUE(emptySdat.value.HasSampleData());
  EXPECT_TRUE(emptySdat.value.SampleData.empty());

  auto emptyStia = NewCMSampleBufferFromBytesVideo(B(Sbuf(El("stia", {}))));
  ASSERT_FALSE(emptyStia.err);
  EXPECT_TRUE(emptyStia.value.SampleTimingInfoArray.empty());

  // "opts" is 32 bytes whatever its length says.
  Vec opts = El("opts", Time(5, 10));
  opts[0] = 0;
  // nsmp is still found after opts despite its length of 0, so the walk stepped over 8 + 24 bytes.
  auto withOpts = NewCMSampleBufferFromBytesVideo(B(Sbuf(Cat({opts, El("nsmp", U32(3))}))));
  ASSERT_FALSE(withOpts.err) << withOpts.err.Message();
  EXPECT_EQ(withOpts.value.OutputPresentationTimestamp.CMTimeValue, 5u);
  EXPECT_EQ(withOpts.value.NumSamples, 3);

  // Two "fdsc" children: the second wins.
  Vec audioFdsc = El("fdsc", Cat({El("mdia", Code("soun")), El("asbd", Vec(40))}));
  // A video description first, then an audio one with 40 zero bytes. The later one replaces the
  // earlier.
  auto twice = NewCMSampleBufferFromBytesVideo(B(Sbuf(Cat({VideoFdsc(Extensions(kAvcC)), audioFdsc}))));
  ASSERT_FALSE(twice.err);
  EXPECT_EQ(twice.value.FormatDescription.MediaType, FourCC("soun"));

  // The buffer's own short length is no error either.
  Vec shortSbuf = Sbuf(El("nsmp", U32(2)));
  // The sbuf's own length is set to 3, yet nsmp is still read.
  shortSbuf[0] = 3;
  EXPECT_EQ(NewCMSampleBufferFromBytesVideo(B(shortSbuf)).value.NumSamples, 2);
}

TEST(SampleBuffer, ChildErrors) {
  // Counts refer to the body after the 8-byte header. stia reports the remainder over 72-byte
  // entries (73 % 72 = 1), and ssiz reports it over 4-byte sizes (2 % 4 = 2). A negative body is
  // reported as is (4 − 8 = −4).
  struct Case {
    Vec children;
    std::string error;
  } cases[] = {
      {El("stia", Vec(73)), "error parsing stia, too many bytes: 1"},
      {ElLen(4, "stia", {}), "error parsing stia, too many bytes: -4"},
      {ElLen(10, "ssiz", H("00 00")), "error parsing samplesizearray, too many bytes: 2"},
      {ElLen(5, "ssiz", {}), "error parsing samplesizearray, too many bytes: -3"},
      // Lengths 0 and 4 leave no remainder but would give a negative count.
      {ElLen(0, "ssiz", {}), "error parsing samplesizearray, too many bytes: -8"},
      {ElLen(4, "ssiz", {}), "error parsing samplesizearray, too many bytes: -4"},
      {El("nsmp", U64(1)), "invalid length for nsmp 16, should be 12"},
      {ElLen(4, "nsmp", {}), "invalid length for nsmp 4, should be 12"},
      {ElLen(0, "sdat", {}), "invalid length for sdat: 0, must be at least 8"},
      {ElLen(7, "fdsc", {}), "invalid length for fdsc: 7, must be at least 8"},
      {ElLen(0, "satt", {}), "invalid length for satt: 0, must be at least 8"},
      {ElLen(6, "sary", {}), "invalid length for sary: 6, must be at least 8"},
      {ElLen(40, "sdat", Vec(8)), "invalid length in header: 40 but only received: 16 bytes"},
      {ElLen(0xFFFFFFFF, "sdat", {}), "invalid length in header: 4294967295 but only received: 8 bytes"},
      {H("01 02 03 04 05"), "sample buffer child needs 8 bytes but only received: 5 bytes"},
      {El("opts", Vec(23)), "unexpected end of data: a CMTime needs 24 bytes, got 23"},
      {El("satt", El("keyv", {})), "element header needs 8 bytes but only received: 0 bytes"},
  };
  // Each child stands alone in the buffer, so the message names that child's failure. The children
  // are dumped when the message differs.
  for (const auto& c : cases) {
    auto buf = NewCMSampleBufferFromBytesVideo(B(Sbuf(c.children)));
    EXPECT_EQ(buf.err.Message(), c.error) << common::HexDump(c.children);
  }

  // An unknown child names its code's bytes in wire order, as text and in
  // hexadecimal, and dumps the bytes from it on.
  Vec unknown = Cat({El("zulu", H("01")), El("nsmp", U32(1))});
  EXPECT_EQ(NewCMSampleBufferFromBytesVideo(B(Sbuf(Cat({El("nsmp", U32(1)), unknown})))).err.Message(),
            "unknown magic type:uluz (0x756c757a), cannot parse value " + common::HexDump(unknown));

  // A damaged "sary" dictionary is ignored, keeping what was read; a damaged "satt" is not.
  Vec damaged = El("dict", Cat({IdxEntry(1, El("strv", Str("a"))), IdxEntry(2, El("what", {}))}));
  // The damaged sary keeps entry 1, and the walk still reaches nsmp 9 after it.
  auto sary = NewCMSampleBufferFromBytesVideo(B(Sbuf(Cat({El("sary", damaged), El("nsmp", U32(9))}))));
  ASSERT_FALSE(sary.err);
  EXPECT_EQ(sary.value.Sary.Entries.size(), 1u);
  EXPECT_EQ(sary.value.NumSamples, 9);
  Vec damagedSatt = El("satt", Cat({IdxEntry(1, El("strv", Str("a"))), IdxEntry(2, El("what", {}))}));
  // The same damage inside satt fails the whole buffer.
  EXPECT_TRUE(NewCMSampleBufferFromBytesVideo(B(Sbuf(damagedSatt))).err);
}

TEST(SampleBuffer, DebugText) {
  // The sample data is one length-prefixed NAL unit: length 1, then 0x65, whose low five bits give
  // type 5, listed as IDR.
  auto video = NewCMSampleBufferFromBytesVideo(B(Sbuf(El("sdat", H("00 00 00 01 65")))));
  EXPECT_EQ(video.value.String(),
            "{OutputPresentationTS:CMTime{0/0, flags:KCMTimeFlagsValid, epoch:0}, NumSamples:0, "
            "Nalus:[{len:1 type:IDR},], fdsc:none, attach:IndexKeyDict:[], sary:IndexKeyDict:[], "
            "SampleTimingInfoArray:none}");
  // The audio text shows the ssiz value where the video text lists NAL units.
  auto audio = NewCMSampleBufferFromBytesAudio(B(Sbuf(Cat({El("ssiz", U32(4)), El("sdat", Vec(4))}))));
  EXPECT_EQ(audio.value.String(),
            "{OutputPresentationTS:CMTime{0/0, flags:KCMTimeFlagsValid, epoch:0}, NumSamples:0, SampleSize:4, fdsc:none}");
  EXPECT_EQ(NewCMSampleBufferFromBytesAudio(B(Sbuf({}))).value.String(),
            "{OutputPresentationTS:CMTime{0/0, flags:KCMTimeFlagsValid, epoch:0}, NumSamples:0, SampleSize:none, fdsc:none}");
  // The fields are duration, presentation and decode times, in that order.
  CMSampleTimingInfo t{{1, 2, 0, 0}, {3, 4, 1, 0}, {5, 6, 0, 0}};
  EXPECT_EQ(t.String(),
            "{Duration:CMTime{1/2, flags:KCMTimeFlagsValid, epoch:0}, PresentationTS:CMTime{3/4, "
            "flags:KCMTimeFlagsHasBeenRounded, epoch:0}, DecodeTS:CMTime{5/6, flags:KCMTimeFlagsValid, epoch:0}}");
}

// A real encoder's output: the avcC record that ffmpeg writes into MP4
// holds the same SPS and PPS as the Annex-B stream, and our listing agrees
// with the clip's NAL unit types.
TEST(SampleBuffer, RealClipFromLibx264) {
  testsupport::H264ClipOptions options;
  options.frames = 5;
  options.slices = 2;
  // The pointer is null when no clip could be made, and the assert then stops the test.
  const testsupport::H264Clip* clip = testsupport::MakeH264Clip(options);
  ASSERT_NE(clip, nullptr);
  ASSERT_FALSE(clip->sps.empty());
  ASSERT_FALSE(clip->pps.empty());

  // Access units are length-prefixed, the same form sdat carries.
  Vec first = clip->accessUnitsAvcc[0];
  auto buf = NewCMSampleBufferFromBytesVideo(B(Sbuf(Cat({VideoFdsc(Extensions(clip->avcC)), El("sdat", first)}))));
  ASSERT_FALSE(buf.err) << buf.err.Message();
  EXPECT_EQ(buf.value.FormatDescription.SPS.ToVector(), clip->sps);
  EXPECT_EQ(buf.value.FormatDescription.PPS.ToVector(), clip->pps);
  EXPECT_EQ(buf.value.SampleData.ToVector(), first);

  for (size_t i = 0; i < clip->accessUnitsAvcc.size(); i++) {
    std::string expected = "[";
    const Vec& au = clip->accessUnitsAvcc[i];
    size_t pos = 0;
    for (int type : clip->nalTypes[i]) {
      // Each unit starts with a 4-byte big-endian length. pos then skips the prefix and the unit,
      // so a length of 1 advances 5 bytes.
      uint32_t len = (uint32_t(au[pos]) << 24) | (au[pos + 1] << 16) | (au[pos + 2] << 8) | au[pos + 3];
      // The expected text uses the clip's own NAL types, checking GetNaluDetails' walk and naming
      // against what the encoder produced.
      expected += fmt::format("{{len:{} type:{}}},", len, NaluTypeName(static_cast<uint8_t>(type)));
      pos += 4 + len;
    }
    expected += "]";
    EXPECT_EQ(GetNaluDetails(au), expected);
  }
  // Two slices a picture, and the first unit is a key frame.
  EXPECT_EQ(std::count(clip->nalTypes[0].begin(), clip->nalTypes[0].end(), 5), 2);
}

}  // namespace
}  // namespace screencapture::coremedia
