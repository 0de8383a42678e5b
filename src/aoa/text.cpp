#include "aoa/text.h"

#include <algorithm>
#include <cstdint>

namespace aoa {
namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the
// byte does not start one (overlong forms and surrogates included).
size_t SequenceAt(std::string_view s, size_t i, uint32_t& rune) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) {
    rune = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) {
    n = 2, rune = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, rune = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, rune = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kShortest[n] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

bool IsControl(uint32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune < 0xA0); }

}  // namespace

std::string PhoneText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kPhoneTextMax));
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = SequenceAt(text, i, rune);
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
