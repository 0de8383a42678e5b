#pragma once
// The console's statistics: every period, one line with the video frame rate
// and the audio data rate since the last line, once anything was counted.
#include <cstdint>
#include <optional>
#include <string>

#include "app/media/async_writer.h"
#include "app/media/av_sink.h"
#include "screencapture/interfaces.h"

namespace app {

// The line for the latest totals, or nothing while nothing was ever counted.
class statsReport {
 public:
  std::optional<std::string> next(int64_t frames, int64_t audioBytes, double periodSeconds);

 private:
  int64_t prevFrames_ = 0;
  int64_t prevAudioBytes_ = 0;
};

// Logs the sink's rates every statsPeriod for the life of the process; a stop
// channel (tests) ends it.
void statsLoop(avSink& sink, WriterTimings timings = {}, screencapture::StopChannel* stop = nullptr);

}  // namespace app
