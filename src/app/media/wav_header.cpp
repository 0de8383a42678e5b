#include "app/media/wav_header.h"

#include <string_view>

#include "screencapture/coremedia/wav_header.h"
#include "xlog/xlog.h"

namespace app {

namespace {
// Clamped field by field, this length gives 0xFFFFFFFF in both size fields.
constexpr uint64_t kStreamingLength = 0xFFFFFFFF;
}  // namespace

util::Error writeProvisionalWavHeader(const platform::File& f) {
  auto header = screencapture::coremedia::GetWavHeaderBytes(kStreamingLength);
  if (header.err) return header.err;
  return f.WriteWhole(std::string_view(reinterpret_cast<const char*>(header.value.data()), header.value.size()));
}

void writeWavHeader(const platform::File& f, uint64_t dataLength) {
  if (auto err = screencapture::coremedia::WriteWavHeader(dataLength, f)) xlog::Warnf("wav header: {}", err);
}

}  // namespace app
