/*
 * Text helpers for log output. Quote decodes each UTF-8 sequence with Utf8SequenceLength, escapes
 * controls, quotes and backslashes, and writes each invalid byte alone as a \x escape; Hex and
 * HexCapped render every byte as two lowercase hex digits.
 */
#include "util/format.h"

namespace util {

// Returns the length of the valid UTF-8 sequence at i and stores its code point, or returns 0;
// bytes C3 A9 give 2 and 0xE9.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* rune) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r;
  if (b < 0x80) {
    *rune = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, r = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below kMin[2]), values past U+10FFFF and
  // surrogates.
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}


std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = Utf8SequenceLength(s, i, &r);
    // An invalid byte is escaped alone and decoding resumes at the next byte, so the valid text
    // after it survives.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r >= 0x80 && r < 0xA0) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Hex(std::span<const uint8_t> data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); i++) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::string HexCapped(std::span<const uint8_t> data, size_t maxBytes) {
  // Past the cap only maxBytes are shown: a cap of 4 on 10 bytes gives 8 hex digits, then "...".
  if (data.size() <= maxBytes) return Hex(data);
  return Hex(data.first(maxBytes)) + "...";
}

}  // namespace util
