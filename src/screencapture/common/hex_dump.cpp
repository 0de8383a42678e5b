/*
 * Formats bytes as hexdump -C lines: an 8-digit hex offset, two groups of eight hex bytes, then
 * the printable text between bars.
 */
#include "screencapture/common/hex_dump.h"

namespace screencapture::common {

std::string HexDump(std::span<const uint8_t> data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // A full line is 79 characters long, so this reserves the whole output up front.
  out.reserve((data.size() + 15) / 16 * 79);
  for (size_t line = 0; line < data.size(); line += 16) {
    char offset[9];
    for (int i = 0; i < 8; i++) offset[i] = kDigits[(line >> (4 * (7 - i))) & 15];
    out.append(offset, 8);
    out += "  ";
    for (size_t i = 0; i < 16; i++) {
      if (line + i < data.size()) {
        uint8_t b = data[line + i];
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
        out += ' ';
      } else {
        // The short last line is padded so its text column lines up with the lines above.
        out += "   ";
      }
      if (i == 7 || i == 15) out += ' ';
    }
    out += '|';
    for (size_t i = line; i < line + 16 && i < data.size(); i++) {
      uint8_t b = data[i];
      // Bytes outside printable ASCII 32 to 126 show as '.'.
      out += (b < 32 || b > 126) ? '.' : static_cast<char>(b);
    }
    out += "|\n";
  }
  return out;
}

std::string HexDumpCapped(std::span<const uint8_t> data, size_t maxBytes) {
  if (data.size() <= maxBytes) return HexDump(data);
  return HexDump(data.first(maxBytes)) + "...";
}

}  // namespace screencapture::common
