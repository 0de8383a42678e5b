/*
 * Reads and writes the 8-byte element header: a little-endian length, then the FourCC.
 * ParseLengthAndMagic checks the size, the declared length and the magic, and returns the bytes
 * after the header. ParseElement builds on it to cut out exactly one element and enforce a minimum
 * length.
 */
#include "screencapture/common/element.h"

#include "screencapture/common/byte_order.h"
#include "screencapture/common/fourcc.h"
#include "screencapture/common/hex_dump.h"

namespace screencapture::common {

LengthAndMagic ParseLengthAndMagic(const util::Bytes& data, uint32_t magic) {
  if (data.size() < kElementHeaderLength) {
    return {0, data, util::Errorf("element header needs 8 bytes but only received: {} bytes", data.size())};
  }
  uint32_t length = ReadU32(data.data());
  uint32_t found = ReadU32(data.data() + 4);
  // A declared length beyond the bytes given means the element is incomplete or malformed.
  if (length > data.size()) {
    return {0, data,
            util::Errorf("invalid length in header: {} but only received: {} bytes", length, data.size())};
  }
  if (found != magic) {
    return {0, data,
            util::Errorf("unknown magic type:{} (0x{:x}), cannot parse value {}", FourCCWireText(found), found,
                         HexDumpCapped(data))};
  }
  return {length, data.Slice(kElementHeaderLength), {}};
}

void WriteLengthAndMagic(std::span<uint8_t> target, uint32_t length, uint32_t magic) {
  WriteU32(target.data(), length);
  WriteU32(target.data() + 4, magic);
}

Element ParseElement(const util::Bytes& data, uint32_t magic, uint32_t minLength) {
  LengthAndMagic header = ParseLengthAndMagic(data, magic);
  if (header.err) return {0, {}, {}, header.err};
  if (header.length < minLength) {
    return {0, {}, {},
            util::Errorf("invalid length for {}: {}, must be at least {}", FourCCName(magic), header.length,
                         minLength)};
  }
  // For length 20, whole is bytes 0 to 19 and body is bytes 8 to 19. With the default minLength of
  // 8, length - 8 is never negative.
  return {header.length, data.Slice(0, header.length), data.Slice(kElementHeaderLength, header.length - 8), {}};
}

}  // namespace screencapture::common
