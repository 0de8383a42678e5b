#pragma once
// A number value of the protocol (the body of an "nmbv" element).
#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::common {

struct NSNumber {
  uint8_t typeSpecifier = 0;
  uint32_t IntValue = 0;  // type 3, and the raw bits of a type-5 float
  uint64_t LongValue = 0;  // type 4
  double FloatValue = 0;   // type 6

  // The body: type byte and value. Only types 3, 4 and 6 can be written;
  // any other is a programming error that ends the process.
  std::vector<uint8_t> ToBytes() const;
  std::string String() const;

  bool operator==(const NSNumber&) const = default;
};

NSNumber NewNSNumberInt32(uint32_t value);
NSNumber NewNSNumberUInt64(uint64_t value);
NSNumber NewNSNumberFloat64(double value);

// Parses the body of a number value; on failure the number is all zero.
util::Result<NSNumber> NewNSNumber(const util::Bytes& body);

}  // namespace screencapture::common
