/*
 * Filters phone-supplied text to printable UTF-8. Each undecodable byte or C0/C1 control character
 * becomes '?', and output stops before it would exceed kPhoneTextMax bytes, never splitting a
 * character.
 */
#include "aoa/text.h"

#include <algorithm>
#include <cstdint>

#include "util/format.h"

namespace aoa {
namespace {

bool IsControl(uint32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune < 0xA0); }

}  // namespace

std::string PhoneText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kPhoneTextMax));
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = util::Utf8SequenceLength(text, i, &rune);
    bool keep = n > 0 && !IsControl(rune);
    size_t width = keep ? n : 1;
    if (out.size() + width > kPhoneTextMax) break;
    if (keep)
      out.append(text.substr(i, n));
    else
      out += '?';
    i += n > 0 ? n : 1;
  }
  return out;
}

}  // namespace aoa
