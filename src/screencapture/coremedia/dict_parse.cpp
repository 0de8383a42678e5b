/*
 * Parses the protocol's dictionaries from nested length-prefixed elements. A dictionary is a
 * header followed by "keyv" entries. Each entry holds a key element ("strk" text or "idxk" index)
 * followed by one value element. parseDict walks the entries and parseValue dispatches on each
 * value's magic. Nested "dict" values and format descriptions recurse into the dictionary parsers
 * with a depth counter that stops at kMaxDictDepth. A nested "dict" is tried as a text-key
 * dictionary first and then as an index-key dictionary.
 */
#include <fmt/format.h>

#include "screencapture/common/byte_order.h"
#include "screencapture/common/element.h"
#include "screencapture/common/fourcc.h"
#include "screencapture/common/hex_dump.h"
#include "screencapture/coremedia/dict.h"
#include "screencapture/coremedia/format_descriptor.h"

namespace screencapture::coremedia {
using namespace common;

namespace {

constexpr uint32_t kKeyv = FourCC("keyv");
constexpr uint32_t kStrk = FourCC("strk");
constexpr uint32_t kIdxk = FourCC("idxk");
constexpr uint32_t kDict = FourCC("dict");

// One value, so that a refusal deep inside is recognised on the way up and
// not replaced by the index-key retry's error.
const util::Error& TooDeep() {
  static const util::Error err = util::Error::Fixed(fmt::format("dictionary nesting deeper than {} levels", kMaxDictDepth));
  return err;
}

util::Result<DictValue> parseValue(const util::Bytes& data, int depth) {
  // Every value element starts with a 32-bit length and a 32-bit magic.
  if (data.size() < kElementHeaderLength) {
    return {{}, util::Errorf("value element needs 8 bytes but only received: {} bytes", data.size())};
  }
  uint32_t length = ReadU32(data.data());
  uint32_t magic = ReadU32(data.data() + 4);
  // The declared length may be shorter than the data; any bytes after the element are ignored
  // here.
  if (length > data.size()) {
    return {{}, util::Errorf("invalid value data length, cannot parse {}", HexDumpCapped(data))};
  }
  // A length under 8 would make the body length below wrap around.
  if (length < kElementHeaderLength) {
    return {{}, util::Errorf("invalid value element length: {}, must be at least 8", length)};
  }
  util::Bytes body = data.Slice(kElementHeaderLength, length - kElementHeaderLength);
  switch (magic) {
    case FourCC("bulv"):
      if (body.empty()) return {{}, util::Error("bulv value element holds no value byte")};
      // Only a first byte of 1 reads as true, so 2 reads as false; any further bytes are ignored.
      return {DictValue(body[0] == 1), {}};
    case FourCC("datv"):
      return {DictValue(body), {}};
    case FourCC("strv"):
      return {DictValue(std::string(body.begin(), body.end())), {}};
    case FourCC("nmbv"): {
      auto n = NewNSNumber(data.Slice(kElementHeaderLength));
      if (n.err) return {{}, n.err};
      return {DictValue(n.value), {}};
    }
    case FourCC("fdsc"): {
      // The whole element, header included, is passed on because the descriptor parser checks the
      // "fdsc" header itself. `depth` is the level of the dictionary holding it.
      auto fd = detail::parseFormatDescriptor(data, depth);
      // The descriptor is wrapped together with its parse error, so the caller receives the error
      // along with the value.
      return {DictValue(std::make_shared<const FormatDescriptor>(std::move(fd.value))), fd.err};
    }
    case kDict: {
      // The check happens before recursing, so a value at the limit is refused without parsing its
      // body.
      if (depth + 1 > kMaxDictDepth) return {{}, TooDeep()};
      auto sd = detail::parseStringDict(data, depth + 1);
      if (!sd.err) return {DictValue(std::move(sd.value)), {}};
      if (sd.err.Is(TooDeep())) return {{}, sd.err};
      // The retry reads the same bytes with index keys. Its dictionary is returned along with its
      // error, and may be partial.
      auto id = detail::parseIndexDict(data, kDict, depth + 1);
      return {DictValue(std::move(id.value)), id.err};
    }
    default:
      return {{}, util::Errorf("unknown dictionary magic type:{} (0x{:x}), cannot parse value {}",
                               FourCCWireText(magic), magic, HexDumpCapped(data))};
  }
}

// The key and value of one entry body (the entry without its header).
template <typename Key>
struct EntryParse {
  Key key{};
  DictValue value;
  util::Error err;
};

EntryParse<std::string> parseEntry(const util::Bytes& body, int depth) {
  // The value element begins right after the key element's full length.
  auto key = ParseElement(body, kStrk);
  if (key.err) return {{}, {}, key.err};
  auto value = parseValue(body.Slice(key.length), depth);
  // The key text is returned even when the value failed, together with that error.
  return {std::string(key.body.begin(), key.body.end()), std::move(value.value), value.err};
}

EntryParse<uint16_t> parseIntDictEntry(const util::Bytes& body, int depth) {
  auto key = ParseElement(body, kIdxk, 10);
  if (key.err) return {{}, {}, key.err};
  auto value = parseValue(body.Slice(key.length), depth);
  // The index key is the first 16 bits of the key body.
  return {ReadU16(key.body.data()), std::move(value.value), value.err};
}

// Walks the entries from offset 8 to the end of the given bytes (the
// dictionary's own length does not bound the walk).
template <typename Dict, typename ParseEntry>
util::Result<Dict> parseDict(const util::Bytes& data, uint32_t magic, int depth, ParseEntry parseEntryBody) {
  // This repeats the check in parseValue for callers that enter through the detail functions with
  // their own depth.
  if (depth > kMaxDictDepth) return {{}, TooDeep()};
  // `magic` is "dict" for ordinary dictionaries and "extn" for a format description's extensions.
  auto header = ParseLengthAndMagic(data, magic);
  if (header.err) return {{}, header.err};
  Dict dict;
  util::Bytes rest = header.rest;
  while (!rest.empty()) {
    auto entry = ParseElement(rest, kKeyv);
    // A malformed "keyv" frame discards every entry read so far.
    if (entry.err) return {{}, entry.err};
    auto parsed = parseEntryBody(entry.body, depth);
    // A malformed entry body keeps the entries already read and returns them with the error.
    if (parsed.err) return {std::move(dict), parsed.err};
    dict.Entries.push_back({std::move(parsed.key), std::move(parsed.value)});
    // Each step consumes one "keyv" element's full length.
    rest = rest.Slice(entry.length);
  }
  return {std::move(dict), {}};
}

}  // namespace

namespace detail {
util::Result<StringKeyDict> parseStringDict(const util::Bytes& data, int depth) {
  return parseDict<StringKeyDict>(data, kDict, depth, parseEntry);
}
util::Result<IndexKeyDict> parseIndexDict(const util::Bytes& data, uint32_t magic, int depth) {
  return parseDict<IndexKeyDict>(data, magic, depth, parseIntDictEntry);
}
}  // namespace detail

util::Result<StringKeyDict> NewStringDictFromBytes(const util::Bytes& data) {
  // A top-level dictionary is level 1.
  return detail::parseStringDict(data, 1);
}
util::Result<IndexKeyDict> NewIndexDictFromBytesWithCustomMarker(const util::Bytes& data, uint32_t magic) {
  return detail::parseIndexDict(data, magic, 1);
}
util::Result<IndexKeyDict> NewIndexDictFromBytes(const util::Bytes& data) {
  return detail::parseIndexDict(data, kDict, 1);
}

KeyValue ParseKeyValueEntry(const util::Bytes& data) {
  auto entry = ParseElement(data, kKeyv);
  if (entry.err) return {{}, {}, entry.err};
  // A value that is a dictionary opens the first nesting level.
  auto parsed = parseEntry(entry.body, 0);
  return {std::move(parsed.key), std::move(parsed.value), parsed.err};
}

// This is a linear scan that returns the first match, so later entries with the same key are never
// returned.
const DictValue* IndexKeyDict::getValue(uint16_t key) const {
  for (const auto& e : Entries) {
    if (e.Key == key) return &e.Value;
  }
  return nullptr;
}

}  // namespace screencapture::coremedia
