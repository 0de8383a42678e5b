/*
 * Builds whole device-side and host-side screen-capture frames by concatenating the shared wire
 * primitives, each prefixed with a 4-byte length covering the whole frame. Sync frames carry code,
 * clock ref, type and correlation; asyn frames drop the correlation; sample buffers and
 * dictionaries are nested elements built the same way.
 */
#include "sim/lib/device_encoder.h"

#include <cstring>

namespace sim::device {

// Copies the double's raw IEEE bits into an integer and writes them with U64, so the value keeps
// U64's byte order.
Vec F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return U64(bits);
}
Vec Number32(uint32_t v) { return El("nmbv", Cat({{3}, U32(v)})); }

Vec SyncFrame(const std::string& type, uint64_t clockRef, uint64_t correlation, const Vec& payload) {
  // The header is code, clock ref, type and correlation, so an empty payload gives a 24-byte body
  // and a 28-byte frame.
  Vec body = Cat({Code("sync"), U64(clockRef), Code(type), U64(correlation), payload});
  return Cat({U32(uint32_t(4 + body.size())), body});
}
Vec AsynFrame(const std::string& type, uint64_t clockRef, const Vec& payload) {
  // Without a correlation, the header is 16 bytes, so an empty payload gives a 20-byte frame.
  Vec body = Cat({Code("asyn"), U64(clockRef), Code(type), payload});
  return Cat({U32(uint32_t(4 + body.size())), body});
}
// The 16 bytes are the length, the code and one 8-byte value.
Vec PingFrame() { return Cat({U32(16), Code("ping"), U64(0x0000000100000000)}); }

Vec AudioFormat48k() {
  // 8 bytes of rate, 4 of code and seven 4-byte fields make the 40 bytes.
  return Cat({F64(48000.0), Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0)});
}

Vec CvrpDictionary() {
  return El("dict", Cat({StrEntry("Valeria", El("bulv", {1})),
                         StrEntry("DisplaySize", El("dict", Cat({StrEntry("Width", Float64Value(1170)),
                                                                 StrEntry("Height", Float64Value(2532))}))),
                         StrEntry("EndOfStream", El("strv", Str("none")))}));
}

Vec VideoSampleBuffer(uint64_t pts, uint32_t scale, const Vec& sample, const Vec* avcC, uint32_t width,
                      uint32_t height) {
  Vec fdsc;
  // Without avcC, fdsc stays empty and the buffer carries no format description.
  if (avcC) {
    Vec extensions = El("extn", Cat({IdxEntry(49, El("dict", IdxEntry(105, El("datv", *avcC)))),
                                     IdxEntry(52, El("strv", Str("H.264")))}));
    fdsc = El("fdsc", Cat({El("mdia", Code("vide")), El("vdim", Cat({U32(width), U32(height)})),
                           El("codc", Code("avc1")), extensions}));
  }
  Vec timing = Cat({Time(1, 60), Time(pts, scale), Time(pts, scale)});
  return El("sbuf", Cat({El("opts", Time(pts, scale)), El("stia", timing), El("sdat", sample), El("nsmp", U32(1)),
                         El("ssiz", U32(uint32_t(sample.size()))), fdsc,
                         El("satt", IdxEntry(19, El("bulv", {1}))),
                         El("sary", El("dict", IdxEntry(4, El("bulv", {0}))))}));
}

Vec AudioSampleBuffer(uint64_t pts, uint32_t scale, const Vec& pcm) {
  Vec fdsc = El("fdsc", Cat({El("mdia", Code("soun")), El("asbd", AudioFormat48k())}));
  // The sample count takes 4 bytes of PCM per sample, so 1920 bytes give 480.
  return El("sbuf", Cat({El("opts", Time(pts, scale)), El("sdat", pcm), El("nsmp", U32(uint32_t(pcm.size() / 4))),
                         El("ssiz", U32(4)), fdsc}));
}

Vec ReplyFrame(uint64_t correlation, const Vec& payload) {
  // The 20-byte header is the length, code, correlation and a zero field.
  return Cat({U32(uint32_t(20 + payload.size())), Code("rply"), U64(correlation), U32(0), payload});
}
Vec HostAsynFrame(const std::string& type, uint64_t clockRef, const Vec& payload) {
  // Built separately from AsynFrame, yet it gives the same bytes: the header is 20 bytes and the
  // payload follows.
  return Cat({U32(uint32_t(20 + payload.size())), Code("asyn"), U64(clockRef), Code(type), payload});
}

Vec AfmtReplyFrame(uint64_t correlation) {
  return ReplyFrame(correlation, El("dict", StrEntry("Error", Number32(0))));
}

}  // namespace sim::device
