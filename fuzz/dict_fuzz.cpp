// Both dictionary kinds, single entries and format descriptions on arbitrary
// bytes; what parses as a text-key dictionary of writable kinds is written
// back and must read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quiet_log.h"
#include "screencapture/common/fourcc.h"
#include "screencapture/coremedia/dict.h"
#include "screencapture/coremedia/format_descriptor.h"

using namespace screencapture::coremedia;

// Runs once before the first input, so the logger stays silent for the whole run; damaged bytes
// make the parsers fail and log on almost every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLog();
  return 0;
}

namespace {
// Decides whether a parsed dictionary can be written back: an NSNumber with type specifier 5 or
// any value other than a number, bool, bytes, string or nested text-key dictionary rejects it, and
// nested dictionaries are checked recursively. An empty dictionary passes.
bool Writable(const StringKeyDict& d) {
  for (const auto& e : d.Entries) {
    const DictValue& v = e.Value;
    if (auto n = v.As<screencapture::common::NSNumber>()) {
      if (n->typeSpecifier == 5) return false;
    } else if (auto nested = v.As<StringKeyDict>()) {
      if (!Writable(*nested)) return false;
    } else if (!v.As<bool>() && !v.As<util::Bytes>() && !v.As<std::string>()) {
      return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::Bytes bytes(std::vector<uint8_t>(data, data + size));
  auto s = NewStringDictFromBytes(bytes);
  (void)s.value.String();
  // The write-back check runs only for a clean parse of writable values from input no longer than
  // kMaxSerializedDictLength. The re-read must succeed and print the same text, or abort keeps the
  // input.
  if (!s.err && Writable(s.value) && size <= kMaxSerializedDictLength) {
    std::vector<uint8_t> written = SerializeStringKeyDict(s.value);
    auto again = NewStringDictFromBytes(util::Bytes(written));
    if (again.err || again.value.String() != s.value.String()) abort();
  }
  (void)NewIndexDictFromBytes(bytes).value.String();
  (void)NewIndexDictFromBytesWithCustomMarker(bytes, screencapture::common::FourCC("extn")).value.String();
  // The remaining parsers only have to survive the bytes; their results are rendered and dropped.
  auto kv = ParseKeyValueEntry(bytes);
  (void)kv.value.String();
  auto fd = NewFormatDescriptorFromBytes(bytes);
  if (!fd.err) (void)fd.value.String();
  return 0;
}
