/*
 * Appends fixed-width fields through the shared WriteU32 and composes them into one asyn/feed
 * body. The sample buffer is built first, with each child written as a length, a tag and its
 * content. Its outer length stays zero until the end, when it is patched with the finished size.
 * The asyn tag and clock reference then go in front.
 */
#pragma once
// A FEED body as the device sends one (timing, sizes and one AVCC NAL unit of
// the given size), written field by field for the benchmarks.
#include <cstdint>
#include <vector>

#include "screencapture/common/byte_order.h"
#include "screencapture/common/fourcc.h"

namespace benchwire {

inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  size_t at = v.size();
  v.resize(at + 4);
  screencapture::common::WriteU32(v.data() + at, x);
}
// Writes the low half first, then the high half.
inline void Put64(std::vector<uint8_t>& v, uint64_t x) {
  Put32(v, static_cast<uint32_t>(x));
  Put32(v, static_cast<uint32_t>(x >> 32));
}
// Each time takes 24 bytes: the value, the scale, then a fixed 1 and 0.
inline void PutTime(std::vector<uint8_t>& v, uint64_t value, uint32_t scale) {
  Put64(v, value);
  Put32(v, scale);
  Put32(v, 1);
  Put64(v, 0);
}

inline std::vector<uint8_t> FeedBody(size_t sampleBytes, uint64_t clockRef) {
  using screencapture::common::FourCC;
  std::vector<uint8_t> sbuf;
  Put32(sbuf, 0);
  Put32(sbuf, FourCC("sbuf"));
  Put32(sbuf, 32);
  Put32(sbuf, FourCC("opts"));
  PutTime(sbuf, 123456789, 1000000000);
  // The length and tag (8 bytes) plus three 24-byte times (72 bytes).
  Put32(sbuf, 8 + 72);
  Put32(sbuf, FourCC("stia"));
  for (int i = 0; i < 3; i++) PutTime(sbuf, i, 600);
  Put32(sbuf, static_cast<uint32_t>(8 + sampleBytes));
  Put32(sbuf, FourCC("sdat"));
  size_t at = sbuf.size();
  sbuf.resize(at + sampleBytes, 0x41);
  // sampleBytes must be at least 5, because the length and the header byte are written inside it;
  // for 100 KiB the length field reads 102396.
  const uint32_t nalLength = static_cast<uint32_t>(sampleBytes - 4);  // AVCC: big-endian length
  for (int i = 0; i < 4; i++) sbuf[at + i] = static_cast<uint8_t>(nalLength >> (8 * (3 - i)));
  sbuf[at + 4] = 0x65;
  Put32(sbuf, 12);
  Put32(sbuf, FourCC("nsmp"));
  Put32(sbuf, 1);
  Put32(sbuf, 12);
  Put32(sbuf, FourCC("ssiz"));
  Put32(sbuf, static_cast<uint32_t>(sampleBytes));
  // The patched size counts its own 4 bytes.
  screencapture::common::WriteU32(sbuf.data(), static_cast<uint32_t>(sbuf.size()));

  std::vector<uint8_t> body;
  Put32(body, FourCC("asyn"));
  Put64(body, clockRef);
  Put32(body, FourCC("feed"));
  body.insert(body.end(), sbuf.begin(), sbuf.end());
  return body;
}

}  // namespace benchwire
