/*
 * Renders dictionaries and their values as text for logs. It recurses into nested dictionaries and
 * format descriptions and prints each entry as "{key : value}," with its trailing comma.
 */
#include <fmt/format.h>

#include "screencapture/coremedia/dict.h"
#include "screencapture/coremedia/format_descriptor.h"
#include "util/format.h"

namespace screencapture::coremedia {

std::string DictValue::String() const {
  if (auto d = As<StringKeyDict>()) return d->String();
  // A null descriptor pointer prints "<nil>".
  if (auto f = As<std::shared_ptr<const FormatDescriptor>>()) return *f ? (*f)->String() : "<nil>";
  // Byte values come from the device: the dump is capped to keep log lines bounded.
  if (auto b = As<util::Bytes>()) return "0x" + util::HexCapped(*b);
  if (auto n = As<common::NSNumber>()) return n->String();
  if (auto s = As<std::string>()) return *s;
  if (auto d = As<IndexKeyDict>()) return d->String();
  if (auto t = As<bool>()) return *t ? "true" : "false";
  // This is reached only by the absent value.
  return "<nil>";
}

std::string StringKeyDict::String() const {
  std::string entries;
  for (const auto& e : Entries) entries += fmt::format("{{{} : {}}},", e.Key, e.Value.String());
  return fmt::format("StringKeyDict:[{}]", entries);
}

std::string IndexKeyDict::String() const {
  std::string entries;
  // Index keys are printed as decimal numbers.
  for (const auto& e : Entries) entries += fmt::format("{{{} : {}}},", e.Key, e.Value.String());
  return fmt::format("IndexKeyDict:[{}]", entries);
}

}  // namespace screencapture::coremedia
