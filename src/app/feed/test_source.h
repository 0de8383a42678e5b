#pragma once
// The file-driven test source: with TARVEX_FAKE naming a raw H.264 file (and,
// after a comma, an optional raw PCM file) the application plays that
// material in a loop into the sink's callbacks, a little under 60 frames a
// second, in place of a device capture.
#include <chrono>
#include <span>
#include <vector>

#include "app/media/av_sink.h"
#include "screencapture/interfaces.h"
#include "util/bytes.h"
#include "util/error.h"

namespace app {

struct FakeSourceTimings {
  std::chrono::nanoseconds tick{16666666};
};

// PCM bytes sent with every video frame: 800 stereo frames, 16 2/3 ms at 48 kHz.
constexpr size_t kFakeAudioChunk = 3200;

// A stream cut into access units, each NAL unit behind a 4-byte start code,
// with a key flag for each (set when it holds an IDR slice).
struct fakeVideo {
  std::vector<util::Bytes> units;
  std::vector<bool> keys;
};
fakeVideo groupAccessUnits(std::span<const uint8_t> annexB);

// Plays until the stop channel delivers; returns the video file's read error,
// an error when the file holds no picture, or no error after a stop. The
// callbacks onVideo and onAudio of the sink must be set.
util::Error runFake(avSink& sink, screencapture::StopChannel& stop, FakeSourceTimings timings = {});

}  // namespace app
