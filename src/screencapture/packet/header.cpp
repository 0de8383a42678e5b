/*
 * Checks a packet body in a fixed order: length, magic, ClockRef, type, and, for SYNC,
 * CorrelationID. Each check stops at the first failure, and the fields read before it stay set.
 * The payload is whatever follows the header.
 */
#include "screencapture/packet/header.h"

#include "screencapture/common/byte_order.h"
#include "util/format.h"

namespace screencapture::packet {
using namespace common;

Header parseHeader(const util::Bytes& body, uint32_t magic, uint32_t type) {
  Header h;
  if (body.size() < kHeaderLength) {
    h.err = util::Errorf("packet too short for its header: {} bytes, need {}", body.size(), kHeaderLength);
    return h;
  }
  uint32_t found = ReadU32(body.data());
  if (found != magic) {
    h.err = util::Errorf("invalid packet magic '{}' - packethex: {}", FourCCWireText(found), util::HexCapped(body));
    return h;
  }
  // ClockRef is read before the type check, so a wrong-type error still carries it.
  h.ClockRef = ReadU64(body.data() + 4);
  uint32_t foundType = ReadU32(body.data() + 12);
  if (foundType != type) {
    h.err = util::Errorf("invalid packet type:'{}' - packethex: {}", FourCCWireText(foundType), util::HexCapped(body));
    return h;
  }
  // A body of exactly 16 bytes gives an empty payload.
  h.payload = body.Slice(kHeaderLength);
  return h;
}

Header ParseSyncHeader(const util::Bytes& body, uint32_t type) {
  Header h = parseHeader(body, SyncPacketMagic, type);
  if (h.err) return h;
  if (body.size() < kSyncHeaderLength) {
    // Clears the 16-byte slice set by parseHeader. A 20-byte body, for example, passes parseHeader
    // but must not present CorrelationID bytes as its payload.
    h.payload = {};
    h.err = util::Errorf("packet too short for a sync header: {} bytes, need {}", body.size(), kSyncHeaderLength);
    return h;
  }
  h.CorrelationID = ReadU64(body.data() + 16);
  h.payload = body.Slice(kSyncHeaderLength);
  return h;
}

Header ParseAsynHeader(const util::Bytes& body, uint32_t type) { return parseHeader(body, AsynPacketMagic, type); }

util::Error tooShort(const char* what, size_t have, size_t need) {
  return util::Errorf("{} packet too short: {} payload bytes, need {}", what, have, need);
}

}  // namespace screencapture::packet
