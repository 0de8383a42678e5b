#pragma once
// Test fixtures written by hand from the wire layout: hex strings and
// elements built field by field (never with the production builders).
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace wire {

using Vec = std::vector<uint8_t>;

// "10 00 00 00 67 6e" -> bytes; blanks are ignored.
inline Vec H(const std::string& hex) {
  Vec out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline Vec Cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Vec U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Vec U64(uint64_t v) { return Cat({U32(uint32_t(v)), U32(uint32_t(v >> 32))}); }
inline Vec U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Vec Str(const std::string& s) { return Vec(s.begin(), s.end()); }

// A FourCC as it travels: the code's characters reversed.
inline Vec Code(const std::string& code) { return Vec(code.rbegin(), code.rend()); }

// [length][code][body] with the true length, or a forced one.
inline Vec El(const std::string& code, const Vec& body) { return Cat({U32(uint32_t(8 + body.size())), Code(code), body}); }
inline Vec ElLen(uint32_t length, const std::string& code, const Vec& body) { return Cat({U32(length), Code(code), body}); }

inline Vec Time(uint64_t value, uint32_t scale, uint32_t flags = 1, uint64_t epoch = 0) {
  return Cat({U64(value), U32(scale), U32(flags), U64(epoch)});
}

// A text-key entry and an index-key entry around one value element.
inline Vec StrEntry(const std::string& key, const Vec& value) { return El("keyv", Cat({El("strk", Str(key)), value})); }
inline Vec IdxEntry(uint16_t key, const Vec& value) { return El("keyv", Cat({El("idxk", U16(key)), value})); }

inline util::Bytes B(const Vec& v) { return util::Bytes(v); }

// Packet bodies (frames without their length) from the header tables.
inline Vec SyncBody(const std::string& type, uint64_t clockRef, uint64_t correlation, const Vec& payload = {}) {
  return Cat({Code("sync"), U64(clockRef), Code(type), U64(correlation), payload});
}
inline Vec AsynBody(const std::string& type, uint64_t clockRef, const Vec& payload = {}) {
  return Cat({Code("asyn"), U64(clockRef), Code(type), payload});
}

// An "nmbv" element holding a 64-bit float.
inline Vec Float64Value(double d) { return El("nmbv", Cat({H("06"), U64(std::bit_cast<uint64_t>(d))})); }

// The host's display and audio descriptions as whole frames, written out from
// their dictionary tables.
inline Vec Hpd1Frame() {
  Vec dict = El("dict", Cat({StrEntry("Velidor", El("bulv", H("01"))), StrEntry("HEVCDecoderSupports444", El("bulv", H("01"))),
                             StrEntry("DisplaySize", El("dict", Cat({StrEntry("Width", Float64Value(1920.0)),
                                                                     StrEntry("Height", Float64Value(1200.0))})))}));
  return Cat({U32(uint32_t(20 + dict.size())), Code("asyn"), U64(1), Code("hpd1"), dict});
}
inline Vec Hpa1Frame(uint64_t clockRef) {
  Vec rate = H("00 00 00 00 00 70 e7 40");
  Vec formats = Cat({rate, Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0), rate, rate});
  Vec dict = El("dict", Cat({StrEntry("BufferAheadInterval", El("nmbv", H("06 E4 A5 9B C4 20 B0 B2 3F"))),
                             StrEntry("deviceUID", El("strv", Str("Velidor"))), StrEntry("ScreenLatency", Float64Value(0.04)),
                             StrEntry("formats", El("datv", formats)), StrEntry("EDIDAC3Support", El("nmbv", H("03 00 00 00 00"))),
                             StrEntry("deviceName", El("strv", Str("Velidor")))}));
  return Cat({U32(uint32_t(20 + dict.size())), Code("asyn"), U64(clockRef), Code("hpa1"), dict});
}

}  // namespace wire
