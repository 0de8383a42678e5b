#pragma once
// The recorder's writing thread without its files: decides what is written,
// when, and with which presentation time. It aligns the device audio with the
// first key frame, holds the frames of a pause and keeps paused time out of the
// timeline. Single-threaded: only the writing thread drives it.
//
// The pause state it follows is the one its pause and resume markers set, in
// queue order: an item queued before a pause is written, one queued during it
// is held, however late the thread processes them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

namespace app {

// One entry of the recorder's queue.
struct recItem {
  enum Kind : uint8_t {
    kVideo = 1,   // an access unit
    kAudio = 2,   // device PCM
    kMic = 3,     // microphone PCM from a page
    kPause = 4,
    kResume = 5,
    kAwaitKey = 6,  // after a replay with frames missing behind it: skip to the next key frame
  };
  uint8_t kind = 0;
  bool key = false;
  int64_t us = 0;  // Unix microseconds: queued (or, for the microphone, captured by the page)
  util::Bytes data;
};

// The state that other threads read or that the controlling side sets.
struct recShared {
  std::atomic<bool> paused{false};  // as the controlling side last set it
  std::atomic<int64_t> pauseAt{0};     // Unix microseconds of the current (or last) pause
  std::atomic<int64_t> bytes{0};       // bytes written to the temporary files
  std::atomic<int64_t> pausedSecs{0};  // milliseconds paused, completed pauses only
};

// Where the timeline's decisions go: the temporary files. A write that fails
// leaves nothing of its data in the file.
class recOutput {
 public:
  virtual ~recOutput() = default;
  virtual util::Error writeFrame(const util::Bytes& accessUnit, bool key, int64_t pts) = 0;
  virtual util::Error writeAudio(std::span<const uint8_t> pcm) = 0;
  virtual util::Error writeMic(std::span<const uint8_t> pcm) = 0;
};

struct recLimits {
  size_t queueItems = 8192;
  // Frames held during a pause; past this they are dropped and video resumes
  // at the next key frame.
  int64_t pendMaxBytes = 209715200;
  // Device audio held while waiting for the first key frame (60 s).
  int64_t heldAudioMaxBytes = 60 * 192000;
  // Microphone data waiting in the queue (pages send up to 1 MiB a message).
  int64_t micQueueMaxBytes = 16 * 1024 * 1024;
};

class recTimeline {
 public:
  static constexpr int64_t kBytesPerSecond = 192000;  // 48 kHz, 2 channels, 16 bits
  // How far from the picture a microphone chunk's stamp may place it, in µs.
  static constexpr int64_t kMicStampRange = 60'000'000;

  recTimeline(int64_t startUs, bool hasMic, recShared& shared, recOutput& out, recLimits limits = {});

  void process(const recItem& item);
  // The queue has ended. Without any key frame the held audio is written, so
  // the sound of a recording without picture is kept.
  void finish();

  int64_t t0() const { return t0_; }
  int64_t pcm() const { return pcm_; }
  // Device sound in pcm(), the silence written for replayed frames left out:
  // 0 when the device sent no sound at all.
  int64_t deviceSound() const { return deviceSound_; }
  int64_t micPCM() const { return micPCM_; }
  int64_t micOut() const { return micOut_; }
  int64_t vframes() const { return vframes_; }
  int64_t lastPts() const { return lastPts_; }
  int64_t pausedTotal() const { return pausedTotal_; }
  bool needKey() const { return needKey_; }
  size_t pending() const { return pend_.size(); }
  // The first write that failed, or none. From it on nothing more is
  // written to any file, so the files end together: sound written after a
  // gap would play early against the picture. The counters hold what is in
  // the files.
  const util::Error& writeError() const { return writeError_; }

 private:
  void video(const recItem& it);
  void firstKey(const recItem& it);
  void audio(const recItem& it);
  void mic(const recItem& it);
  void resume(int64_t us);
  void writeVideo(const util::Bytes& data, bool key, int64_t pts);
  bool writePCM(std::span<const uint8_t> pcm);
  void writeSound(std::span<const uint8_t> pcm);
  // Whether the write went in; the first failure stops all writing.
  bool wrote(util::Error err);
  void flushPend();

  const int64_t startUs_;
  const bool hasMic_;
  recShared& shared_;
  recOutput& out_;
  const recLimits limits_;

  int64_t t0_ = -1;
  int64_t pcm_ = 0;
  int64_t deviceSound_ = 0;
  int64_t micPCM_ = 0;
  int64_t micOut_ = -1;
  bool micStampRefused_ = false;  // said once in the log
  int64_t vframes_ = 0;
  // Just below the first frame's 90000, so frames released from a pause that
  // began before anything was written still start the stream at 1 s.
  int64_t lastPts_ = 90000 - 2;
  bool paused_ = false;
  int64_t pauseAt_ = 0;  // the pause marker this thread has processed
  int64_t pausedTotal_ = 0;
  std::deque<recItem> pend_;
  int64_t pendBytes_ = 0;
  bool needKey_ = false;
  std::deque<recItem> held_;  // device audio before the first key frame
  int64_t heldBytes_ = 0;
  util::Error writeError_;
};

}  // namespace app
