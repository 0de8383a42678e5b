/*
 * Splits Annex-B H.264 buffers into NAL units and picks out an access unit's parameter sets.
 * splitAnnexB returns spans into the caller's buffer, so that buffer must outlive them; paramSets
 * copies into a buffer of its own.
 */
#include "app/media/annexb.h"

#include <cstring>

namespace app {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> units;
  const uint8_t* data = b.data();
  const size_t n = b.size();
  bool open = false;
  size_t start = 0;
  size_t i = 0;  // the next place a start code 00 00 01 may begin
  // E.g. for 00 00 00 01 67 AA 00 00 01 68, the first 01 is at 3, so at = 1 and the unit starts at
  // 4; the next 01 is at 8, so at = 6 and the unit is 67 AA; the tail 68 becomes the last unit.
  while (i + 3 <= n) {
    // Look for the 01 of the next start code, then check the two zeros.
    const void* one = std::memchr(data + i + 2, 0x01, n - (i + 2));
    if (!one) break;
    const size_t j = static_cast<const uint8_t*>(one) - data;
    if (data[j - 1] != 0 || data[j - 2] != 0) {
      // This 01 has no two zeros before it, but a start code may still begin at j-1, with its 01
      // at j+1.
      i = j - 1;
      continue;
    }
    const size_t at = j - 2;
    if (open) {
      size_t end = at;
      if (at > 0 && data[at - 1] == 0) end = at - 1;
      units.push_back(b.subspan(start, end - start));
    }
    start = at + 3;
    open = true;
    i = at + 3;
  }
  if (open) units.push_back(b.subspan(start));
  return units;
}

util::Bytes paramSets(std::span<const uint8_t> accessUnit) {
  std::vector<uint8_t> out;
  for (auto unit : splitAnnexB(accessUnit)) {
    if (unit.empty()) continue;
    const int type = unit[0] & 0x1F;
    // Types 7 and 8 are the SPS and the PPS.
    if (type != 7 && type != 8) continue;
    out.insert(out.end(), startCode.begin(), startCode.end());
    out.insert(out.end(), unit.begin(), unit.end());
  }
  if (out.empty()) return {};
  return util::Bytes(std::move(out));
}

}  // namespace app
