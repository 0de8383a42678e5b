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
  std::string folder;  // the recordings folder; empty: mediaDir(), looked up at the start
  recLimits limits;
  // Told once, on the writing thread, when a write fails: from then on the
  // recording writes nothing more, what it holds stays.
  std::function<void(const util::Error&)> writeFailed;
};

// The real clocks, ffmpeg next to the program or on PATH, and mediaDir().
// Touches no folder: a recording made elsewhere never makes the default one.
recorderEnv defaultRecorderEnv();

// How a recording ended.
struct recOutcome {
  enum Kind {
    kSaved,      // files: the final file
    kRawKept,    // no final file; files: the raw files that hold the recording, the video first
    kSoundOnly,  // no picture came from the phone; files: the sound
    kNothing,    // neither picture nor sound came: no file is left
    kLost,       // something was recorded, but no file of it is left; why says what happened
  };
  Kind kind = kNothing;
  std::vector<std::string> files;  // each exists
  std::string why;
};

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
  // the final file, or the kept video file when ffmpeg is missing or every
  // encoder failed, or the sound when no picture came; empty when no file
  // holds anything. Raw files that hold nothing are removed. Items that
  // arrive meanwhile are dropped. A second call returns the first one's path.
  std::string close();
  // A write failed: the files take nothing more (see recorderEnv::writeFailed).
  bool failed() const { return failed_.load(); }
  // The whole of what close found; valid once close has returned.
  const recOutcome& outcome() const { return outcome_; }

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
  recOutcome finish();
  recOutcome withoutPicture();
  recOutcome withoutFFmpeg();
  recOutcome combine(const std::string& ffmpeg);
  // The raw files that hold something and are still there, video first.
  std::vector<std::string> rawFilesLeft(const std::string& video) const;
  // Nothing of the recording is left on disk.
  static recOutcome lost(std::string why);
  std::string removedWhy() const;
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
  std::atomic<bool> failed_{false};
  recTimeline timeline_;
  std::thread thread_;

  std::mutex ctlMu_;  // orders pause changes and the start of close; guards closing_
  bool closing_ = false;
  std::mutex closeMu_;  // guards closed_ and outcome_: a second close waits for the first
  bool closed_ = false;
  recOutcome outcome_;
};

// Starts a recording into the recordings folder, beginning with the live
// feed's cached group of pictures. Fails when a file cannot be created.
util::Result<std::shared_ptr<recorder>> startRecorder(const hub& h, const recOptions& opts);
util::Result<std::shared_ptr<recorder>> startRecorder(const hub& h, const recOptions& opts, recorderEnv env);

}  // namespace app
