#pragma once
// Dictionaries of the protocol: text keys (the device's video request, the
// host's own descriptions) and 16-bit index keys (inside format descriptions
// and sample buffers). Entries keep the wire order; duplicates are kept.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "screencapture/common/nsnumber.h"
#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::coremedia {

struct FormatDescriptor;
struct StringKeyEntry;
struct IndexKeyEntry;
struct DictValue;

struct StringKeyDict {
  std::vector<StringKeyEntry> Entries;
  std::string String() const;
};

struct IndexKeyDict {
  std::vector<IndexKeyEntry> Entries;
  // The value of the first entry with `key`, or nullptr when there is none.
  const DictValue* getValue(uint16_t key) const;
  std::string String() const;
};

// One value: absent, truth value ("bulv"), byte array ("datv", a view of the
// received bytes), text ("strv"), number ("nmbv"), format description
// ("fdsc") or nested dictionary ("dict").
using DictValueVariant = std::variant<std::monostate, bool, util::Bytes, std::string, common::NSNumber,
                                      std::shared_ptr<const FormatDescriptor>, StringKeyDict, IndexKeyDict>;

struct DictValue : DictValueVariant {
  using DictValueVariant::DictValueVariant;
  DictValue() = default;

  template <typename T>
  const T* As() const {
    return std::get_if<T>(static_cast<const DictValueVariant*>(this));
  }
  std::string String() const;
};

struct StringKeyEntry {
  std::string Key;
  DictValue Value;
};

struct IndexKeyEntry {
  uint16_t Key = 0;
  DictValue Value;
};

// Dictionaries nested deeper than this (format descriptions' extension
// dictionaries included) are refused: each level costs the parser stack.
constexpr int kMaxDictDepth = 32;

util::Result<StringKeyDict> NewStringDictFromBytes(const util::Bytes& data);
util::Result<IndexKeyDict> NewIndexDictFromBytesWithCustomMarker(const util::Bytes& data, uint32_t magic);
util::Result<IndexKeyDict> NewIndexDictFromBytes(const util::Bytes& data);

// One "keyv" element with a text key.
struct KeyValue {
  std::string key;
  DictValue value;
  util::Error err;
};
KeyValue ParseKeyValueEntry(const util::Bytes& data);

// The "dict" element. Only truth values, byte arrays, texts, numbers and
// nested text-key dictionaries can be written, and the whole encoding must
// fit 1 MiB; anything else is a programming error that ends the process.
std::vector<uint8_t> SerializeStringKeyDict(const StringKeyDict& dict);

constexpr size_t kMaxSerializedDictLength = 1048576;

namespace detail {
// The parsers with the nesting level of the dictionary they start (1 for a
// top-level dictionary).
util::Result<StringKeyDict> parseStringDict(const util::Bytes& data, int depth);
util::Result<IndexKeyDict> parseIndexDict(const util::Bytes& data, uint32_t magic, int depth);
}  // namespace detail

}  // namespace screencapture::coremedia
