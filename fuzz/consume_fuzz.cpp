// The media sink's entry points on arbitrary input. The first byte chooses
// the path and whether a format description comes along; then come the
// parameter sets (one length byte each) and the sample data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/media/av_sink.h"
#include "touching_writer.h"
#include "xlog/xlog.h"

namespace {

util::Bytes take(const uint8_t*& p, const uint8_t* end, size_t n) {
  n = std::min<size_t>(n, end - p);
  util::Bytes b = util::Bytes::Copy(std::span<const uint8_t>(p, n));
  p += n;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const uint8_t mode = *p++;

  static bool quiet = [] {
    xlog::SetLevel(-1);  // the SPS lines would flood the fuzzer's output
    return true;
  }();
  (void)quiet;

  app::avSink sink;
  auto writer = std::make_shared<fuzzsupport::TouchingWriter>();
  sink.video = {writer};
  sink.audio = {writer};
  int64_t videoCalls = 0;
  sink.onVideo = [&](const util::Bytes& unit, bool) {
    if (unit.empty()) std::abort();
    videoCalls++;
  };

  screencapture::coremedia::CMSampleBuffer b;
  b.MediaType = (mode & 1) ? screencapture::coremedia::kMediaTypeSound : screencapture::coremedia::kMediaTypeVideo;
  if (mode & 2) {
    b.HasFormatDescription = true;
    b.FormatDescription.SPS = take(p, end, p < end ? *p++ : 0);
    b.FormatDescription.PPS = take(p, end, p < end ? *p++ : 0);
  }
  const util::Bytes rest = take(p, end, end - p);
  if (mode & 4) b.SetSampleData(rest);

  if (mode & 8) {
    sink.AndroidVideo(rest, 0, mode & 16, mode & 32);
    sink.AndroidVideo(rest, 0, true, false);
    sink.AndroidAudio(rest);
  } else {
    sink.Consume(b);
    sink.Consume(b);  // again, with whatever the first call stored
  }
  if (videoCalls > sink.Frames()) std::abort();
  sink.Close();
  return 0;
}
