#pragma once
// Where media from every source becomes the program's own stream: H.264
// access units in Annex-B form, the SPS rewritten for low latency and the
// parameter sets in front of every key frame, and PCM as it arrives. Each unit
// goes to the sink's writers and then to its callbacks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "aoa/companion.h"
#include "app/media/media_writer.h"
#include "screencapture/interfaces.h"
#include "util/bytes.h"
#include "util/error.h"

namespace app {

class avSink final : public screencapture::CmSampleBufConsumer, public aoa::Sink {
 public:
  // Filled by the owner before the first capture and left alone while
  // captures run.
  std::vector<std::shared_ptr<MediaWriter>> video;
  std::vector<std::shared_ptr<MediaWriter>> audio;
  // Called after the writers, on the capture's thread. A unit is a new buffer
  // for every call; receivers may keep it.
  std::function<void(const util::Bytes& accessUnit, bool key)> onVideo;
  std::function<void(const util::Bytes& pcm)> onAudio;

  // An iPhone sample buffer: AVCC video or PCM audio. Never fails: a damaged
  // sample loses what cannot be read and the capture goes on.
  util::Error Consume(screencapture::coremedia::CMSampleBuffer b) override;
  void Stop() override {}

  // One Android frame in Annex-B form; the timestamp is not used.
  void AndroidVideo(const util::Bytes& data, int64_t timestamp, bool key, bool config) override;
  void AndroidAudio(const util::Bytes& payload) override;

  // Closes the video writers, then the audio writers. The lists stay.
  void Close();

  // Forgets the parameter sets before a capture from another device. Any
  // thread: the capture's thread drops them before its next unit, so they
  // are only ever touched there.
  void ClearParamSets();

  // Counts one video frame (also for sources that drive the callbacks
  // themselves).
  void CountFrame();
  int64_t Frames() const;
  int64_t AudioBytes() const;

 private:
  void dropStaleParamSets();
  void sendVideo(util::Bytes unit, bool key);
  void sendAudio(const util::Bytes& pcm);

  mutable std::mutex mu_;  // guards frames_ and audioBytes_, read by the statistics
  int64_t frames_ = 0;
  int64_t audioBytes_ = 0;
  std::atomic<bool> paramsStale_{false};
  // Written by the capture's thread only.
  util::Bytes sps_;  // already rewritten for low latency
  util::Bytes pps_;
};

}  // namespace app
