#pragma once
// One recording: the picture, the device sound and the page's microphone
// written to temporary files by a thread of its own, then combined by ffmpeg
// into the final MP4, MKV or MOV file.
//
// Threads: video and audio come from the media thread, micData from a page's
// reading thread, setPaused, close and the accessors from application threads.
// The recorder's own thread (thread_, joined by close) alone writes the files
// and the timeline until close has joined it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/record/rec_options.h"
#include "app/record/recorder_timeline.h"
#include "platform/clock.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"

namespace app {

class hub;

// What a recorder takes from its surroundings; tests replace the clocks and
// the ffmpeg lookup.
struct recorderEnv {
  std::function<int64_t()> nowUs;                  // Unix time in microseconds
  std::function<platform::LocalTime()> localNow;   // for the file names
  std::function<std::string()> findFFmpeg;         // empty: none
  std::string folder;                              // the recordings folder
  recLimits limits;
  // Told once, on the writing thread, when a write fails: from then on the
  // recording writes nothing more, what it holds stays.
  std::function<void(const util::Error&)> writeFailed;
};

// The real clocks, ffmpeg next to the program or on PATH, and mediaDir().
recorderEnv defaultRecorderEnv();

class recorder {
 public:
  ~recorder();
  recorder(const recorder&) = delete;
  recorder& operator=(const recorder&) = delete;

  // Queueing never waits: a full queue drops the item (a frame with a warning).
  void video(const util::Bytes& accessUnit, bool key);
  void audio(const util::Bytes& pcm);
  // A page's microphone chunk with its capture time; nothing when the
  // microphone is not recorded.
  void micData(int64_t us, const util::Bytes& pcm);

  // Pauses or resumes (waiting for room in the queue); returns `want`.
  bool setPaused(bool want);
  bool paused() const { return shared_.paused.load(); }

  // Recorded time without the pauses, never below 0.
  double seconds() const;
  int64_t bytes() const { return shared_.bytes.load(); }
  int64_t pausedMillis() const { return shared_.pausedSecs.load(); }

  // Finishes the recording and returns the path of the file that holds it:
  // the final file, or the kept video file when ffmpeg is missing, no frame was
  // recorded, or every encoder failed. Items that arrive meanwhile are dropped.
  std::string close();
  // After close: no picture was recorded (no key frame ever arrived); the
  // sound, if any, is kept in wavPath().
  bool noPicture() const { return noPicture_.load(); }

  const std::string& path() const { return path_; }
  const std::string& base() const;
  const std::string& tsPath() const;
  const std::string& wavPath() const;
  const std::string& micPath() const;
  const recOptions& options() const { return opts_; }

  // The files' state once close has begun (the writing thread has ended).
  const recTimeline& timeline() const { return timeline_; }

 private:
  friend util::Result<std::shared_ptr<recorder>> startRecorder(const hub& h, const recOptions& opts,
                                                                recorderEnv env);
  struct tempFiles;
  // The temporary files under the first free name from `stem` on, each begun.
  static util::Result<std::unique_ptr<tempFiles>> createFiles(const std::string& stem, const recOptions& opts);
  recorder(recorderEnv env, recOptions opts, int64_t startUs, std::unique_ptr<tempFiles> f);

  void send(recItem item);
  void loop();
  std::string finish();
  util::Error runFFmpeg(const std::string& program, std::vector<std::string> args, std::string& output);

  const recorderEnv env_;
  const recOptions opts_;
  const int64_t startUs_;
  const std::unique_ptr<tempFiles> files_;  // named before path_, which is made from its base
  const std::string path_;
  const bool hasMic_;  // the microphone file is open
  recShared shared_;
  util::Channel<recItem> ch_;
  std::atomic<int64_t> micQueued_{0};
  recTimeline timeline_;
  std::thread thread_;

  std::mutex ctlMu_;  // orders pause changes and the start of close; guards closing_
  bool closing_ = false;
  std::mutex closeMu_;  // guards result_: a second close waits for the first and returns its path
  std::optional<std::string> result_;
  std::atomic<bool> noPicture_{false};
};

// Starts a recording into the recordings folder, beginning with the live
// feed's cached group of pictures. Fails when a file cannot be created.
util::Result<std::shared_ptr<recorder>> startRecorder(const hub& h, const recOptions& opts);
util::Result<std::shared_ptr<recorder>> startRecorder(const hub& h, const recOptions& opts, recorderEnv env);

}  // namespace app
