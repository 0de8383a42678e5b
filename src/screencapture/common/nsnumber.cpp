/*
 * Creates, parses, writes and prints the protocol's number values, whose body is one type byte
 * followed by the value. Types 3 and 5 carry 4 value bytes and types 4 and 6 carry 8. NewNSNumber
 * checks the type and the exact body length before reading. ToBytes writes the same layout back
 * for types 3, 4 and 6.
 */
#include "screencapture/common/nsnumber.h"

#include <fmt/format.h>

#include "platform/process_info.h"
#include "screencapture/common/byte_order.h"
#include "screencapture/common/hex_dump.h"

namespace screencapture::common {

// Each factory sets only the field of its type and leaves the others zero, so the result compares
// equal to a parsed number holding the same value.
NSNumber NewNSNumberInt32(uint32_t value) { return NSNumber{.typeSpecifier = 3, .IntValue = value}; }
NSNumber NewNSNumberUInt64(uint64_t value) { return NSNumber{.typeSpecifier = 4, .LongValue = value}; }
NSNumber NewNSNumberFloat64(double value) { return NSNumber{.typeSpecifier = 6, .FloatValue = value}; }

util::Result<NSNumber> NewNSNumber(const util::Bytes& body) {
  if (body.empty()) return {{}, util::Error("the NSNumber body is empty")};
  uint8_t type = body[0];
  size_t valueBytes;
  switch (type) {
    case 3:
    case 5: valueBytes = 4; break;
    case 4:
    case 6: valueBytes = 8; break;
    default: return {{}, util::Errorf("unknown NSNumber type {}", type)};
  }
  // The length must match exactly. For example, type 4 needs 9 bytes, so a 10-byte body is
  // refused.
  if (body.size() != valueBytes + 1) {
    return {{}, util::Errorf("the NSNumber, type {} should contain {} bytes: {}", type, valueBytes,
                             HexDumpCapped(body))};
  }
  // Every field starts at zero and only the one matching the type is filled below.
  NSNumber n;
  n.typeSpecifier = type;
  const uint8_t* v = body.data() + 1;
  switch (type) {
    case 3:
    // A type-5 value is kept as its raw 32 bits and is not converted to a floating-point value.
    case 5: n.IntValue = ReadU32(v); break;
    case 4: n.LongValue = ReadU64(v); break;
    case 6: n.FloatValue = ReadF64(v); break;
  }
  return {n, {}};
}

std::vector<uint8_t> NSNumber::ToBytes() const {
  std::vector<uint8_t> out;
  // The buffer is one type byte plus the value bytes; the value goes at offset 1 and the type byte
  // is set after the switch.
  switch (typeSpecifier) {
    case 3:
      out.resize(5);
      WriteU32(out.data() + 1, IntValue);
      break;
    case 4:
      out.resize(9);
      WriteU64(out.data() + 1, LongValue);
      break;
    case 6:
      out.resize(9);
      WriteF64(out.data() + 1, FloatValue);
      break;
    default:
      platform::ProgrammingError(fmt::format("Unknown NSNumber type: {}", typeSpecifier));
  }
  out[0] = typeSpecifier;
  return out;
}

std::string NSNumber::String() const {
  switch (typeSpecifier) {
    case 3: return fmt::format("Int32[{}]", IntValue);
    case 4: return fmt::format("UInt64[{}]", LongValue);
    // Floats are printed with six decimals.
    case 6: return fmt::format("Float64[{:.6f}]", FloatValue);
    default: return "Invalid Type Specifier";
  }
}

}  // namespace screencapture::common
