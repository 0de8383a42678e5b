#include "app/record/recorder_timeline.h"

#include <algorithm>
#include <string>

#include "xlog/xlog.h"

namespace app {

recTimeline::recTimeline(int64_t startUs, bool hasMic, recShared& shared, recOutput& out, recLimits limits)
    : startUs_(startUs), hasMic_(hasMic), shared_(shared), out_(out), limits_(limits) {}

void recTimeline::process(const recItem& it) {
  switch (it.kind) {
    case recItem::kVideo: video(it); break;
    case recItem::kAudio: audio(it); break;
    case recItem::kMic: mic(it); break;
    case recItem::kPause:
      paused_ = true;
      pauseAt_ = it.us;
      shared_.pauseAt.store(it.us);
      break;
    case recItem::kResume: resume(it.us); break;
    case recItem::kAwaitKey: needKey_ = true; break;
    default: break;
  }
}

void recTimeline::video(const recItem& it) {
  if (t0_ == -1) {
    if (!it.key) return;
    firstKey(it);
  }
  if (paused_) {
    if (it.key) {
      pend_.clear();
      pendBytes_ = 0;
      needKey_ = false;
    }
    if (needKey_) return;
    pend_.push_back(it);
    pendBytes_ += static_cast<int64_t>(it.data.size());
    if (pendBytes_ > limits_.pendMaxBytes) {
      pend_.clear();
      pendBytes_ = 0;
      needKey_ = true;
    }
    return;
  }
  if (needKey_) {
    if (!it.key) return;
    needKey_ = false;
  }
  writeVideo(it.data, it.key, (it.us - t0_ - pausedTotal_) * 9 / 100 + 90000);
}

void recTimeline::firstKey(const recItem& it) {
  t0_ = it.us;
  int64_t lead = startUs_ - t0_;
  if (lead > 0) {
    // Frames replayed from before the start have no sound: silence fills their time.
    std::vector<uint8_t> silence(static_cast<size_t>(lead * 48000 / 1000000) * 4, 0);
    writePCM(silence);
  }
  // Sound from before the picture begins would play against the first frame:
  // only what arrived from the key frame on is kept.
  for (const auto& a : held_) {
    if (a.us >= t0_) writeSound(a.data);
  }
  held_.clear();
  heldBytes_ = 0;
}

void recTimeline::audio(const recItem& it) {
  if (t0_ == -1) {
    held_.push_back(it);
    heldBytes_ += static_cast<int64_t>(it.data.size());
    while (heldBytes_ > limits_.heldAudioMaxBytes && !held_.empty()) {
      heldBytes_ -= static_cast<int64_t>(held_.front().data.size());
      held_.pop_front();
    }
    return;
  }
  if (paused_) return;
  writeSound(it.data);
}

void recTimeline::mic(const recItem& it) {
  if (t0_ == -1 || paused_ || !hasMic_ || writeError_) return;
  if (micOut_ == -1) {
    // The first chunk places the microphone by its stamp. One far from the
    // time the picture has reached (any local process can send chunks)
    // would place it hours away, or overflow: it places nothing.
    const int64_t pictureAt = t0_ + pausedTotal_ + (lastPts_ - 90000) * 100 / 9;
    if (it.us < pictureAt - kMicStampRange || it.us > pictureAt + kMicStampRange) {
      if (!micStampRefused_) xlog::Warn("recorder: a microphone chunk stamped far from the picture is dropped");
      micStampRefused_ = true;
      return;
    }
    int64_t duration = static_cast<int64_t>(it.data.size() / 4) * 1000000 / 48000;
    micOut_ = it.us - duration - t0_ - pausedTotal_;
  }
  if (!wrote(out_.writeMic(it.data))) return;
  micPCM_ += static_cast<int64_t>(it.data.size());
  shared_.bytes.fetch_add(static_cast<int64_t>(it.data.size()));
}

void recTimeline::resume(int64_t us) {
  paused_ = false;
  int64_t d = us - pauseAt_;
  shared_.pausedSecs.fetch_add(d / 1000);
  // The timeline starts at the first key frame: pause time before it is not
  // part of the stream and must not pull later frames backwards.
  if (t0_ != -1) pausedTotal_ += us - std::max(pauseAt_, t0_);
  flushPend();
}

void recTimeline::flushPend() {
  for (const auto& it : pend_) writeVideo(it.data, it.key, lastPts_ + 2);
  pend_.clear();
  pendBytes_ = 0;
}

void recTimeline::finish() {
  flushPend();
  if (t0_ == -1) {
    for (const auto& a : held_) writeSound(a.data);
    held_.clear();
    heldBytes_ = 0;
  }
}

void recTimeline::writeVideo(const util::Bytes& data, bool key, int64_t pts) {
  if (pts <= lastPts_) pts = lastPts_ + 2;
  lastPts_ = pts;
  if (writeError_ || !wrote(out_.writeFrame(data, key, pts))) return;
  ++vframes_;
  shared_.bytes.fetch_add(static_cast<int64_t>(data.size()));
}

void recTimeline::writeSound(std::span<const uint8_t> pcm) {
  if (writePCM(pcm)) deviceSound_ += static_cast<int64_t>(pcm.size());
}

bool recTimeline::writePCM(std::span<const uint8_t> pcm) {
  if (pcm.empty()) return true;
  if (writeError_ || !wrote(out_.writeAudio(pcm))) return false;
  pcm_ += static_cast<int64_t>(pcm.size());
  shared_.bytes.fetch_add(static_cast<int64_t>(pcm.size()));
  return true;
}

bool recTimeline::wrote(util::Error err) {
  if (!err) return true;
  writeError_ = std::move(err);
  return false;
}

}  // namespace app
