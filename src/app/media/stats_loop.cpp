/*
 * statsLoop wakes on each tick and hands the sink's totals to statsReport, which keeps the
 * previous totals to turn them into rates.
 */
#include "app/media/stats_loop.h"

#include <thread>

#include <fmt/format.h>

#include "app/common/ticker.h"
#include "xlog/xlog.h"

namespace app {

std::optional<std::string> statsReport::next(int64_t frames, int64_t audioBytes, double periodSeconds) {
  if (frames == 0 && audioBytes == 0) return std::nullopt;
  // Rates use the nominal period, not the measured time: 1500 frames after 1200 with a 10 s period
  // give 30.0 fps.
  double fps = static_cast<double>(frames - prevFrames_) / periodSeconds;
  double kBps = static_cast<double>(audioBytes - prevAudioBytes_) / periodSeconds / 1024;
  prevFrames_ = frames;
  prevAudioBytes_ = audioBytes;
  return fmt::format("streaming: {:.1f} fps video, {:.0f} kB/s audio", fps, kBps);
}

void statsLoop(avSink& sink, WriterTimings timings, screencapture::StopChannel* stop) {
  statsReport report;
  ticker tick(timings.statsPeriod);
  double period = std::chrono::duration<double>(timings.statsPeriod).count();
  for (;;) {
    if (stop) {
      // Ends when a stop arrives or the channel is closed.
      if (stop->ReceiveUntil(tick.next()) || stop->Closed()) return;
    } else {
      std::this_thread::sleep_until(tick.next());
    }
    tick.advance();
    if (auto line = report.next(sink.Frames(), sink.AudioBytes(), period)) xlog::Info(*line);
  }
}

}  // namespace app
