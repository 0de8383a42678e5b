#include "app/console/cmd_run.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "app/media/async_writer.h"
#include "app/media/av_sink.h"
#include "app/console/cmd_devices.h"
#include "app/console/console.h"
#include "app/console/file_target.h"
#include "app/media/obs_relay.h"
#include "app/console/players.h"
#include "app/console/run_children.h"
#include "app/console/run_flags.h"
#include "app/media/stats_loop.h"
#include "platform/child_process.h"
#include "platform/file.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "screencapture/interfaces.h"
#include "screencapture/message_processor.h"
#include "screencapture/qt_config.h"
#include "screencapture/session_libusb0.h"
#include "screencapture/session_libusb1.h"
#include "xlog/xlog.h"

namespace app {
namespace {

using screencapture::StopChannel;
using screencapture::StopSignal;

struct FinishSlot {
  std::mutex mu;
  std::shared_ptr<std::once_flag> once;
  std::function<void()> step;
};
FinishSlot& finishSlot() {
  static FinishSlot* slot = new FinishSlot;  // reached from the Ctrl+C watcher until the process ends
  return *slot;
}

void installFinish(std::function<void()> step) {
  auto& s = finishSlot();
  std::lock_guard lock(s.mu);
  s.once = std::make_shared<std::once_flag>();
  s.step = std::move(step);
}

// The files themselves come into being at the first video frame; a path that
// cannot take them ends the run before any USB access all the same.
void checkCreatableOrDie(const std::string& path) {
  if (auto err = checkCreatable(path)) xlog::Fatalf("cannot create {}: {}", path, err);
}

platform::ChildSpec playerSpec(const std::string& ffplay, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = ffplay;
  spec.args = std::move(args);
  spec.stdinMode = platform::ChildSpec::Stream::Pipe;
  spec.stdoutMode = platform::ChildSpec::Stream::Null;
  return spec;
}

util::Error capture(const std::shared_ptr<avSink>& sink, const std::shared_ptr<StopChannel>& stop) {
  if (!useLibusb1) return screencapture::RunLibusb0(sink, stop, verbose);
  screencapture::IosDevice device = findDevice();
  auto [enabled, err] = screencapture::EnableQTConfig(device);
  if (err) xlog::Fatalf("Could not enable screen-mirroring mode: {}", err);
  xlog::Infof("Waiting for the iPhone to start streaming... (press Ctrl+C to stop)");
  auto adapter = std::make_shared<screencapture::UsbAdapter>();
  auto processor = screencapture::NewMessageProcessor(adapter, stop, sink, false);
  return adapter->StartReading(enabled, *processor, *stop);
}

// Catches Ctrl+C and termination requests (kill, timeout, a service manager)
// before the run creates or announces anything, so that every one ends
// through the finish step, and watches them for the rest of the process, also
// at the closing prompt: the first stops the capture; a second one, or
// forceExitAfter without one, ends the process after the finish, with the
// players and the relay.
void watchInterrupts(std::shared_ptr<StopChannel> stop, std::shared_ptr<runChildren> children,
                     std::shared_ptr<std::atomic<int>> status, ConsoleTimings timings) {
  platform::CatchTerminations();
  std::thread([stop, children, status, timings] {
    platform::WaitForInterrupt();
    xlog::Infof("Ctrl+C, stopping... (press Ctrl+C again to force)");
    stop->TrySend(StopSignal{});
    platform::WaitForInterrupt(timings.forceExitAfter);
    xlog::Warnf("Forcing exit.");
    finishRun();
    children->endAll();
    pause();
    platform::ExitNow(status->load());
  }).detach();
}

}  // namespace

void finishRun() {
  std::shared_ptr<std::once_flag> once;
  std::function<void()> step;
  {
    auto& s = finishSlot();
    std::lock_guard lock(s.mu);
    once = s.once;
    step = s.step;
  }
  if (once) std::call_once(*once, step);
}

int cmdRun(bool live, bool obs, const std::string& videoPath, const std::string& audioPath, ConsoleTimings timings) {
  auto stop = std::make_shared<StopChannel>(screencapture::kStopChannelCapacity);
  // The run's exit status once the capture has returned; a forced exit at the
  // closing prompt ends with it too.
  auto status = std::make_shared<std::atomic<int>>(0);
  auto children = std::make_shared<runChildren>();
  childrenEndWithRun endChildren(children);
  watchInterrupts(stop, children, status, timings);

  auto sink = std::make_shared<avSink>();

  runFiles files;
  std::shared_ptr<asyncWriter> videoFileWriter, audioFileWriter;
  if (!videoPath.empty()) {
    checkCreatableOrDie(videoPath);
    checkCreatableOrDie(audioPath);
    // The sound would overwrite the video, or mix with it in a pipe.
    if (sameFile(videoPath, audioPath)) xlog::Fatalf("cannot create {}: the same file as {}", audioPath, videoPath);
    // Set before any frame can come: the capture starts after it.
    auto audioWriterOnceMade = std::make_shared<std::weak_ptr<asyncWriter>>();
    files = newRunFiles(videoPath, audioPath, [audioWriterOnceMade] {
      if (auto w = audioWriterOnceMade->lock()) w->Write(util::Bytes());
    });
    videoFileWriter = newAsyncWriter("video-file", files.video, 4096, false);
    sink->video.push_back(videoFileWriter);
    audioFileWriter = newAsyncWriter("audio-file", files.audio, 4096, false);
    *audioWriterOnceMade = audioFileWriter;
    sink->audio.push_back(audioFileWriter);
    xlog::Infof("Recording to {} and {}", videoPath, audioPath);
  }

  if (obs) startOBSOutput(*sink, [&children](const platform::ChildSpec& spec) { return children->start(spec); });

  // Files that lack what was captured are a failed run, whichever way it ends.
  auto filesComplete = std::make_shared<std::atomic<bool>>(true);
  installFinish([sink, files, videoPath, audioPath, videoFileWriter, audioFileWriter, timings, status, filesComplete] {
    sink->Close();
    if (files.video) {
      completeWav(audioPath, *files.audio, *audioFileWriter, timings.audioWriterWait);
      // Both are asked, so that each file that lacks something is named.
      bool videoComplete = runFileComplete(videoPath, *files.video, *videoFileWriter);
      bool audioComplete = runFileComplete(audioPath, *files.audio, *audioFileWriter);
      if (!videoComplete || !audioComplete) {
        filesComplete->store(false);
        status->store(1);
      }
    }
    xlog::Infof("Stopped. Video frames: {}, audio bytes: {}", sink->Frames(), sink->AudioBytes());
  });

  if (live) {
    std::string ffplay = findFFplay();
    if (ffplay.empty()) xlog::Fatalf("ffplay not found. Put ffplay next to corvane (see README).");
    auto [video, err] = children->start(playerSpec(ffplay, videoPlayerArgs(screenHeight())));
    if (err) xlog::Fatalf("cannot start ffplay: {}", err);
    auto [sound, soundErr] = children->start(playerSpec(ffplay, audioPlayerArgs()));
    if (soundErr) {
      xlog::Warnf("cannot start audio player: {}", soundErr);
    } else {
      auto pipe = std::make_shared<platform::File>(std::move(sound->Stdin()));
      sink->audio.push_back(newAsyncWriter("audio-live", std::make_shared<fileTarget>(pipe, true), 64, true));
    }
    auto pipe = std::make_shared<platform::File>(std::move(video->Stdin()));
    sink->video.push_back(newAsyncWriter("video-live", std::make_shared<fileTarget>(pipe, true), 256, true));
    std::thread([video, stop, children] {
      video->Wait();
      if (children->ending()) return;
      xlog::Infof("Video window closed, stopping...");
      stop->Send(StopSignal{});
    }).detach();
  }

  std::thread([sink] { statsLoop(*sink); }).detach();

  util::Error err = capture(sink, stop);
  if (err) xlog::Errorf("USB streaming failed: {}", err);
  // A script must be able to tell that nothing was captured.
  if (err && sink->Frames() == 0) status->store(1);

  finishRun();
  if (!videoPath.empty() && sink->Frames() >= 1 && filesComplete->load())
    xlog::Infof("Recording saved. Convert to MP4 with:  ffmpeg -framerate 60 -i iphone.h264 -i iphone.wav -c:v copy "
                "-c:a aac iphone.mp4");
  return status->load();  // endChildren ends the players; the relay has ended with its writers already
}

}  // namespace app
