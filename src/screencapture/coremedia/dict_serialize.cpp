/*
 * Encodes a text-key dictionary into the "dict" element layout that the parser reads.
 * SerializeStringKeyDict first computes the exact size with dictLength and valueLength and refuses
 * anything over 1 MiB. It then allocates once, and writeDict fills the buffer in one pass. Each
 * entry's header and the dictionary's header are written after their contents, once the lengths
 * are known.
 */
#include <cstring>

#include <fmt/format.h>

#include "platform/process_info.h"
#include "screencapture/common/byte_order.h"
#include "screencapture/common/element.h"
#include "screencapture/common/fourcc.h"
#include "screencapture/coremedia/dict.h"

namespace screencapture::coremedia {
using namespace common;

namespace {

[[noreturn]] void wrongType(const DictValue& value) {
  platform::ProgrammingError(fmt::format("Wrong type while serializing dict:{}", value.String()));
}

// Lengths are computed first so the encoding is written once at its final
// size; the result never exceeds the 1 MiB the protocol's dictionaries fit in.
uint64_t dictLength(const StringKeyDict& dict);

uint64_t valueLength(const DictValue& value) {
  // Each value element is an 8-byte header plus its body. A truth value is 9 bytes because its
  // body is one byte.
  if (auto b = value.As<util::Bytes>()) return 8 + b->size();
  if (value.As<bool>()) return 9;
  if (auto s = value.As<std::string>()) return 8 + s->size();
  // The number's size comes from its encoding; for example, an Int32 is 8 + 5 = 13 bytes.
  if (auto n = value.As<NSNumber>()) return 8 + n->ToBytes().size();
  if (auto d = value.As<StringKeyDict>()) return dictLength(*d);
  wrongType(value);
}

uint64_t dictLength(const StringKeyDict& dict) {
  uint64_t total = 8;
  // Each entry is an 8-byte "keyv" header, an 8-byte "strk" header, the key and the value. For
  // example, key "a" with a truth value is 16 + 1 + 9 = 26 bytes, and a dictionary holding only
  // that entry is 8 + 26 = 34 bytes.
  for (const auto& e : dict.Entries) total += 16 + e.Key.size() + valueLength(e.Value);
  return total;
}

uint8_t* writeDict(uint8_t* p, const StringKeyDict& dict);

uint8_t* writeElement(uint8_t* p, uint32_t magic, const uint8_t* body, size_t n) {
  WriteU32(p, static_cast<uint32_t>(8 + n));
  WriteU32(p + 4, magic);
  // The copy is skipped when the body is empty, because its pointer may then be null.
  if (n) std::memcpy(p + 8, body, n);
  return p + 8 + n;
}

uint8_t* serializeValue(uint8_t* p, const DictValue& value) {
  if (auto b = value.As<util::Bytes>()) return writeElement(p, FourCC("datv"), b->data(), b->size());
  if (auto t = value.As<bool>()) {
    uint8_t byte = *t ? 1 : 0;
    return writeElement(p, FourCC("bulv"), &byte, 1);
  }
  if (auto s = value.As<std::string>()) {
    return writeElement(p, FourCC("strv"), reinterpret_cast<const uint8_t*>(s->data()), s->size());
  }
  if (auto n = value.As<NSNumber>()) {
    auto body = n->ToBytes();
    return writeElement(p, FourCC("nmbv"), body.data(), body.size());
  }
  if (auto d = value.As<StringKeyDict>()) return writeDict(p, *d);
  wrongType(value);
}

uint8_t* writeDict(uint8_t* start, const StringKeyDict& dict) {
  // The first 8 bytes are left for the dictionary header, which is written once the end is known.
  uint8_t* p = start + 8;
  for (const auto& e : dict.Entries) {
    uint8_t* entry = p;
    // The key element goes 8 bytes into the entry, leaving room for the "keyv" header.
    uint8_t* valueStart =
        writeElement(entry + 8, FourCC("strk"), reinterpret_cast<const uint8_t*>(e.Key.data()), e.Key.size());
    p = serializeValue(valueStart, e.Value);
    // The "keyv" header is written once the value's end gives the entry length.
    WriteLengthAndMagic({entry, 8}, static_cast<uint32_t>(p - entry), FourCC("keyv"));
  }
  WriteLengthAndMagic({start, 8}, static_cast<uint32_t>(p - start), FourCC("dict"));
  return p;
}

}  // namespace

std::vector<uint8_t> SerializeStringKeyDict(const StringKeyDict& dict) {
  uint64_t length = dictLength(dict);
  // The limit is checked before allocating, which also keeps every length written as 32 bits
  // within range.
  if (length > kMaxSerializedDictLength) {
    platform::ProgrammingError(
        fmt::format("Serialized dict of {} bytes exceeds the limit of {} bytes", length, kMaxSerializedDictLength));
  }
  // Because the computed length matches what writeDict writes, the buffer is filled exactly to its
  // end.
  std::vector<uint8_t> out(length);
  writeDict(out.data(), dict);
  return out;
}

}  // namespace screencapture::coremedia
