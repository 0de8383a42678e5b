#pragma once
// The Annex-B form of H.264 that the sink produces and the live feed and the
// test source read: every NAL unit behind a start code.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace app {

// The sink writes this 4-byte form before every NAL unit, never the 3-byte one.
inline constexpr std::array<uint8_t, 4> startCode = {0x00, 0x00, 0x00, 0x01};

// The NAL units of an Annex-B buffer, as views into it. Bytes before the first
// start code are ignored; one zero byte of a 4-byte start code is trimmed from
// the unit before it. A buffer that ends with a start code yields an empty
// last unit.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> b);

// The SPS and PPS units of an access unit, each behind startCode, in their
// order; empty when it has none.
util::Bytes paramSets(std::span<const uint8_t> accessUnit);

}  // namespace app
