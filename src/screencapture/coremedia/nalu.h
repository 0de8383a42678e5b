#pragma once
// The listing of the NAL units of an H.264 sample in AVCC form (each unit
// behind a 4-byte big-endian length), for debug text.
#include <cstdint>
#include <span>
#include <string>

namespace screencapture::coremedia {

// "[{len:%d type:%s},...]". Fewer than 5 bytes where a unit starts are
// listed as "{truncated:%d bytes},"; a unit that runs past the data ends the
// list. Nothing is read past the data.
std::string GetNaluDetails(std::span<const uint8_t> data);

// The name of a 5-bit NAL unit type.
const char* NaluTypeName(uint8_t type);

}  // namespace screencapture::coremedia
