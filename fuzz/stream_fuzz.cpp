// The device's byte stream as a whole, the way a capture takes it: arbitrary
// bytes arrive in reads of varying size, are cut into packets, answered by the
// message processor, and their media go through the sink into the MPEG-TS
// writer. The first byte chooses the read sizes; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "app/media/av_sink.h"
#include "app/media/ts_writer.h"
#include "quiet_log.h"
#include "touching_writer.h"
#include "screencapture/coremedia/cmclock.h"
#include "screencapture/frame_cutter.h"
#include "screencapture/message_processor.h"

namespace {

// Takes the processor's replies; touches every byte so a view past its
// buffer is found.
class TouchingUsb : public screencapture::UsbWriter {
 public:
  void WriteDataToUsb(std::span<const uint8_t> frame) override {
    for (uint8_t b : frame) sum += b;
  }
  unsigned sum = 0;
};

// Read sizes from a small generator: mostly a few bytes, now and then whole
// kilobytes, so frames are split and joined every way.
class ReadSizes {
 public:
  explicit ReadSizes(uint8_t seed) : state_(seed) {}
  size_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    uint32_t n = (state_ >> 16) & 0xFF;
    return n < 192 ? n % 24 + 1 : (n - 191) * 512;
  }

 private:
  uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ReadSizes sizes(data[0]);
  std::span<const uint8_t> stream(data + 1, size - 1);

  static const platform::File devNull = [] {
    auto opened = platform::File::Open("/dev/null", platform::File::Mode::Append);
    return std::move(opened.value);
  }();
  app::tsWriter ts(devNull);
  int64_t pts = 90000;

  auto sink = std::make_shared<app::avSink>();
  auto writer = std::make_shared<fuzzsupport::TouchingWriter>();
  sink->audio = {writer};
  sink->onVideo = [&](const util::Bytes& unit, bool key) {
    ts.writeFrame(unit.span(), key, pts);
    pts += 1500;
  };

  auto usb = std::make_shared<TouchingUsb>();
  auto stop = std::make_shared<screencapture::StopChannel>(screencapture::kStopChannelCapacity);
  // A fixed clock: a finding must replay the same way.
  uint64_t nowNs = 1'000'000'000;
  auto processor = screencapture::NewMessageProcessorWithClockBuilder(
      usb, stop, sink, false, [&nowNs](uint64_t ref) {
        return screencapture::coremedia::NewCMClockWithTimeSource(ref, [&nowNs] { return nowNs; });
      });

  screencapture::FrameCutter cutter;
  while (!stream.empty()) {
    size_t n = std::min(sizes.Next(), stream.size());
    cutter.Append(stream.first(n));
    stream = stream.subspan(n);
    nowNs += 16'000'000;
    for (;;) {
      auto cut = cutter.Next();
      if (cut.kind != screencapture::FrameCutter::Cut::Body) break;
      processor->ReceiveData(std::move(cut.body));
    }
  }
  sink->Close();
  return 0;
}
