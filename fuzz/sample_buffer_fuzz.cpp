// The sample-buffer parser on arbitrary bytes, video and audio, with the
// debug text of what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quiet_log.h"
#include "screencapture/coremedia/sample_buffer.h"

using namespace screencapture::coremedia;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::Bytes bytes(std::vector<uint8_t>(data, data + size));
  for (uint32_t media : {kMediaTypeVideo, kMediaTypeSound}) {
    auto b = NewCMSampleBufferFromBytes(bytes, media);
    if (b.err) continue;
    (void)b.value.String();
    // Sample data is a view inside the input.
    if (b.value.HasSampleData() && !b.value.SampleData.empty() &&
        (b.value.SampleData.data() < bytes.data() || b.value.SampleData.end() > bytes.end())) {
      abort();
    }
  }
  return 0;
}
