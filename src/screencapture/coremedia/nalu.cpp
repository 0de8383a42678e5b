/*
 * Names H.264 NAL unit types and summarises a buffer of 4-byte length-prefixed units for logs,
 * listing each unit's declared length and type.
 */
#include "screencapture/coremedia/nalu.h"

#include <fmt/format.h>

#include "screencapture/common/byte_order.h"

namespace screencapture::coremedia {

namespace {
// There are 31 names, for types 0 through 30.
const char* const naluTypes[] = {
    "unspecified", "coded slice", "data partition A", "data partition B", "data partition C", "IDR", "SEI",
    "sequence parameter set", "picture parameter set", "access unit delim", "end of seq", "end of stream",
    "filler data", "extended", "extended", "extended", "extended", "extended", "extended", "extended",
    "extended", "extended", "extended", "undefined", "undefined", "undefined", "undefined", "undefined",
    "undefined", "undefined", "undefined",
};
static_assert(sizeof naluTypes / sizeof naluTypes[0] == 31);
}  // namespace

// Type 31, the only other value the five type bits can hold, falls back to "undefined".
const char* NaluTypeName(uint8_t type) { return type < 31 ? naluTypes[type] : "undefined"; }

std::string GetNaluDetails(std::span<const uint8_t> data) {
  std::string out = "[";
  size_t pos = 0;
  while (pos < data.size()) {
    // Each unit needs its 4-byte length plus one header byte to be listed.
    if (data.size() - pos < 5) {
      out += fmt::format("{{truncated:{} bytes}},", data.size() - pos);
      break;
    }
    uint32_t length = common::ReadU32BigEndian(data.data() + pos);
    // The type is the low five bits of the header byte.
    uint8_t type = data[pos + 4] & 0x1F;
    out += fmt::format("{{len:{} type:{}}},", length, NaluTypeName(type));
    // This is computed in 64 bits so a large length cannot wrap. For example, length 10 at
    // position 0 gives next position 14.
    uint64_t next = static_cast<uint64_t>(pos) + length + 4;
    if (next > data.size()) break;  // the unit runs past the data: nothing more to list
    pos = static_cast<size_t>(next);
  }
  out += "]";
  return out;
}

}  // namespace screencapture::coremedia
