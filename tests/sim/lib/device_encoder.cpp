#include "sim/lib/device_encoder.h"

#include <cstring>

namespace sim::device {

Vec U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Vec U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Vec U64(uint64_t v) { return Cat({U32(uint32_t(v)), U32(uint32_t(v >> 32))}); }
Vec F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return U64(bits);
}
Vec Cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Vec Code(const std::string& code) { return Vec(code.rbegin(), code.rend()); }
Vec El(const std::string& code, const Vec& body) { return Cat({U32(uint32_t(8 + body.size())), Code(code), body}); }
Vec Time(uint64_t value, uint32_t scale, uint32_t flags, uint64_t epoch) {
  return Cat({U64(value), U32(scale), U32(flags), U64(epoch)});
}
static Vec Text(const std::string& s) { return Vec(s.begin(), s.end()); }
Vec StrEntry(const std::string& key, const Vec& value) { return El("keyv", Cat({El("strk", Text(key)), value})); }
Vec IdxEntry(uint16_t key, const Vec& value) { return El("keyv", Cat({El("idxk", U16(key)), value})); }
Vec Number32(uint32_t v) { return El("nmbv", Cat({{3}, U32(v)})); }
Vec Number64F(double v) { return El("nmbv", Cat({{6}, F64(v)})); }

Vec SyncFrame(const std::string& type, uint64_t clockRef, uint64_t correlation, const Vec& payload) {
  Vec body = Cat({Code("sync"), U64(clockRef), Code(type), U64(correlation), payload});
  return Cat({U32(uint32_t(4 + body.size())), body});
}
Vec AsynFrame(const std::string& type, uint64_t clockRef, const Vec& payload) {
  Vec body = Cat({Code("asyn"), U64(clockRef), Code(type), payload});
  return Cat({U32(uint32_t(4 + body.size())), body});
}
Vec PingFrame() { return Cat({U32(16), Code("ping"), U64(0x0000000100000000)}); }

Vec AudioFormat48k() {
  return Cat({F64(48000.0), Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0)});
}

Vec CvrpDictionary() {
  return El("dict", Cat({StrEntry("Valeria", El("bulv", {1})),
                         StrEntry("DisplaySize", El("dict", Cat({StrEntry("Width", Number64F(1170)),
                                                                 StrEntry("Height", Number64F(2532))}))),
                         StrEntry("EndOfStream", El("strv", Text("none")))}));
}

Vec VideoSampleBuffer(uint64_t pts, uint32_t scale, const Vec& sample, const Vec* avcC, uint32_t width,
                      uint32_t height) {
  Vec fdsc;
  if (avcC) {
    Vec extensions = El("extn", Cat({IdxEntry(49, El("dict", IdxEntry(105, El("datv", *avcC)))),
                                     IdxEntry(52, El("strv", Text("H.264")))}));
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
  return El("sbuf", Cat({El("opts", Time(pts, scale)), El("sdat", pcm), El("nsmp", U32(uint32_t(pcm.size() / 4))),
                         El("ssiz", U32(4)), fdsc}));
}

Vec ReplyFrame(uint64_t correlation, const Vec& payload) {
  return Cat({U32(uint32_t(20 + payload.size())), Code("rply"), U64(correlation), U32(0), payload});
}
Vec HostAsynFrame(const std::string& type, uint64_t clockRef, const Vec& payload) {
  return Cat({U32(uint32_t(20 + payload.size())), Code("asyn"), U64(clockRef), Code(type), payload});
}

Vec Hpd1Frame() {
  Vec dict = El("dict", Cat({StrEntry("Velidor", El("bulv", {1})), StrEntry("HEVCDecoderSupports444", El("bulv", {1})),
                             StrEntry("DisplaySize", El("dict", Cat({StrEntry("Width", Number64F(1920.0)),
                                                                     StrEntry("Height", Number64F(1200.0))})))}));
  return HostAsynFrame("hpd1", 1, dict);
}

Vec Hpa1Frame(uint64_t clockRef) {
  Vec rate = F64(48000.0);
  Vec formats = Cat({rate, Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0), rate, rate});
  // 0.073 plus one unit in the last place.
  Vec bufferAhead = El("nmbv", Cat({{6}, U64(0x3FB2B020C49BA5E4)}));
  Vec dict = El("dict", Cat({StrEntry("BufferAheadInterval", bufferAhead), StrEntry("deviceUID", El("strv", Text("Velidor"))),
                             StrEntry("ScreenLatency", Number64F(0.04)), StrEntry("formats", El("datv", formats)),
                             StrEntry("EDIDAC3Support", Number32(0)), StrEntry("deviceName", El("strv", Text("Velidor")))}));
  return HostAsynFrame("hpa1", clockRef, dict);
}

Vec AfmtReplyFrame(uint64_t correlation) {
  return ReplyFrame(correlation, El("dict", StrEntry("Error", Number32(0))));
}

}  // namespace sim::device
