#pragma once
// Four-character codes: a 32-bit number whose big-endian reading spells the
// code. Like every integer it travels little-endian, so its bytes arrive
// reversed ("sbuf" travels as "fubs").
#include <cstdint>
#include <string>

namespace screencapture::common {

constexpr uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

// The four bytes as they travel (wire order), as text: "sbuf" reads "fubs".
inline std::string FourCCWireText(uint32_t code) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(code >> (8 * i));
  return s;
}

// The code as it reads ("sbuf"), for texts of our own.
inline std::string FourCCName(uint32_t code) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(code >> (8 * (3 - i)));
  return s;
}

}  // namespace screencapture::common
