/*
 * Reads and writes little-endian 16-, 32- and 64-bit integers and floats one byte at a time, plus
 * two big-endian reads. Building values from single bytes makes them independent of the host's
 * byte order and of alignment.
 */
#pragma once
// Little-endian field access for the protocol's records. Callers check the
// length first; these never look past the pointer's next few bytes.
#include <cstdint>
#include <cstring>

namespace screencapture::common {

// p[1] is promoted to int before the shift, so no bits are lost before the cast.
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t ReadU64(const uint8_t* p) {
  // The low word comes first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
  return static_cast<uint64_t>(ReadU32(p)) | (static_cast<uint64_t>(ReadU32(p + 4)) << 32);
}
inline double ReadF64(const uint8_t* p) {
  uint64_t bits = ReadU64(p);
  double d;
  // memcpy reuses the bits as a double without aliasing or alignment trouble.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline float ReadF32(const uint8_t* p) {
  uint32_t bits = ReadU32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
// Big-endian order: bytes 12 34 give 0x1234.
inline uint16_t ReadU16BigEndian(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadU32BigEndian(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteF64(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  WriteU64(p, bits);
}

}  // namespace screencapture::common
