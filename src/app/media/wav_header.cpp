#include "app/media/wav_header.h"

#include "screencapture/coremedia/wav_header.h"
#include "xlog/xlog.h"

namespace app {

void writeWavHeader(const platform::File& f, uint64_t dataLength) {
  if (auto err = screencapture::coremedia::WriteWavHeader(dataLength, f)) xlog::Warnf("wav header: {}", err);
}

}  // namespace app
