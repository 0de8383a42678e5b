#pragma once
// The element every protocol structure is made of:
// [4-byte length, header included][4-byte FourCC][body].
#include <cstdint>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::common {

constexpr size_t kElementHeaderLength = 8;

struct LengthAndMagic {
  uint32_t length = 0;  // declared length, header included
  util::Bytes rest;     // the bytes after the header, to the end of the given bytes
  util::Error err;
};

// Checks the element header at the start of `data` against `magic`. The rest
// is not cut at the declared length; callers that need exactly the body cut it
// themselves. A declared length below 8 is not refused here.
LengthAndMagic ParseLengthAndMagic(const util::Bytes& data, uint32_t magic);

// Writes the 8-byte header at the start of `target` (at least 8 bytes).
void WriteLengthAndMagic(std::span<uint8_t> target, uint32_t length, uint32_t magic);

// The element at the start of `data`, cut at its declared length, for callers
// that need exactly one element: the declared length must lie between
// `minLength` and the bytes given.
struct Element {
  uint32_t length = 0;
  util::Bytes whole;  // header included
  util::Bytes body;
  util::Error err;
};
Element ParseElement(const util::Bytes& data, uint32_t magic, uint32_t minLength = kElementHeaderLength);

}  // namespace screencapture::common
