/*
 * Builds host frames as single buffers and finds phone frames in FrameParser's buffer. The
 * little-endian header fields are read byte by byte, so the result depends neither on the
 * machine's byte order nor on alignment.
 */
#include "aoa/frames.h"

#include <cstring>

namespace aoa {
namespace {

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

int64_t I64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

}  // namespace

// For example, kind 0x12 with an empty payload gives the eight bytes 51 76 12 00 00 00 00 00.
std::vector<uint8_t> hostFrame(uint8_t kind, std::span<const uint8_t> payload) {
  std::vector<uint8_t> b(kHostHeaderSize + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  b[0] = kMagic0;
  b[1] = kMagic1;
  b[2] = kind;
  b[3] = 0;
  for (int i = 0; i < 4; i++) b[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  if (!payload.empty()) std::memcpy(b.data() + kHostHeaderSize, payload.data(), payload.size());
  return b;
}

bool FrameParser::next(size_t& pos, Frame& f) const {
  const uint8_t* b = buf_.data();
  while (buf_.size() - pos >= kPhoneHeaderSize) {
    const uint8_t* h = b + pos;
    // A header counts only with both magic bytes and a length within kMaxPayload. Otherwise the
    // search resumes at the next 0x51 after its first byte.
    if (h[0] != kMagic0 || h[1] != kMagic1 || U32(h + 4) > kMaxPayload) {
      // Skip to the next possible start at once rather than byte by byte through the loop.
      const void* q = std::memchr(h + 1, kMagic0, buf_.size() - pos - 1);
      pos = q ? static_cast<size_t>(static_cast<const uint8_t*>(q) - b) : buf_.size();
      continue;
    }
    uint32_t len = U32(h + 4);
    // For an incomplete frame, `pos` stays on its header, so Feed keeps those bytes and the next
    // call resumes there.
    if (buf_.size() - pos - kPhoneHeaderSize < len) return false;
    f.kind = h[2];
    f.flags = h[3];
    f.timestamp = I64(h + 8);
    f.payload = {h + kPhoneHeaderSize, len};
    pos += kPhoneHeaderSize + len;
    return true;
  }
  return false;
}

}  // namespace aoa
