#include "app/record/recorder.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/common/ffmpeg_locate.h"
#include "app/common/folders.h"
#include "app/feed/hub.h"
#include "app/media/ts_writer.h"
#include "app/media/wav_header.h"
#include "platform/child_process.h"
#include "platform/file.h"
#include "xlog/xlog.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Enough of ffmpeg's output for the log; the rest is read and dropped.
constexpr size_t kMaxCapturedOutput = 64 * 1024;
constexpr size_t kOutputTail = 4096;

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec) || fs::is_symlink(p, ec);
}

void RemoveQuietly(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// The temporary files and the transport stream writer over the video file;
// touched only by the writing thread until close has joined it. Errors name
// the file.
struct recorder::tempFiles final : recOutput {
  explicit tempFiles(std::string b)
      : base(std::move(b)), tsPath(base + ".video.ts"), wavPath(base + ".audio.wav"), micPath(base + ".mic.wav") {}

  const std::string base, tsPath, wavPath, micPath;
  platform::File ts, wav, mic;
  tsWriter writer{ts};

  util::Error writeFrame(const util::Bytes& au, bool key, int64_t pts) override {
    return Named(tsPath, writer.writeFrame(au.span(), key, pts));
  }
  util::Error writeAudio(std::span<const uint8_t> pcm) override { return Append(wav, wavPath, pcm); }
  util::Error writeMic(std::span<const uint8_t> pcm) override { return Append(mic, micPath, pcm); }

  static util::Error Append(const platform::File& f, const std::string& path, std::span<const uint8_t> pcm) {
    return Named(path, f.WriteWhole(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size())));
  }
  static util::Error Named(const std::string& path, util::Error err) {
    return err ? util::Wrapf(err, "{}: {}", path, err) : util::Error();
  }
};

recorderEnv defaultRecorderEnv() {
  recorderEnv env;
  env.nowUs = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  env.localNow = [] { return platform::LocalNow(); };
  env.findFFmpeg = [] { return findFFmpeg(); };
  return env;
}

recorder::recorder(recorderEnv env, recOptions opts, int64_t startUs, std::unique_ptr<tempFiles> f)
    : env_(std::move(env)),
      opts_(std::move(opts)),
      startUs_(startUs),
      files_(std::move(f)),
      path_(files_->base + "." + opts_.format),
      hasMic_(files_->mic.IsOpen()),
      ch_(env_.limits.queueItems),
      timeline_(startUs_, hasMic_, shared_, *files_, env_.limits) {}

// The names never change after the start: any thread may read them.
const std::string& recorder::base() const { return files_->base; }
const std::string& recorder::tsPath() const { return files_->tsPath; }
const std::string& recorder::wavPath() const { return files_->wavPath; }
const std::string& recorder::micPath() const { return files_->micPath; }

recorder::~recorder() {
  // A recorder dropped without close still ends its thread before its files go.
  {
    std::lock_guard lock(ctlMu_);
    closing_ = true;
    ch_.Close();
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

// A name no earlier recording uses: none of the temporary files, the kept
// video file or the final file may exist (ffmpeg overwrites its output).
bool NameIsFree(const std::string& base, const std::string& format) {
  for (const char* ext : {".video.ts", ".audio.wav", ".mic.wav", ".ts"}) {
    if (Exists(base + ext)) return false;
  }
  return !Exists(base + "." + format);
}

}  // namespace

// Two recordings started within one second must not share files: the second
// would truncate what the first one's ffmpeg is still reading.
util::Result<std::unique_ptr<recorder::tempFiles>> recorder::createFiles(const std::string& stem,
                                                                         const recOptions& opts) {
  std::unique_ptr<tempFiles> files;
  for (int n = 1; !files; ++n) {
    if (n > 999) return {nullptr, util::Errorf("no free recording name for {}", stem)};
    auto named = std::make_unique<tempFiles>(n == 1 ? stem : fmt::format("{}-{}", stem, n));
    if (!NameIsFree(named->base, opts.format)) continue;
    auto [ts, err] = platform::File::Open(named->tsPath, platform::File::Mode::CreateExclusive);
    if (err && !Exists(named->tsPath)) return {nullptr, err};  // not a name taken meanwhile
    if (err) continue;
    named->ts = std::move(ts);
    files = std::move(named);
  }
  // A failure leaves the files made so far on disk, closed and empty.
  auto [wav, wavErr] = platform::File::Open(files->wavPath, platform::File::Mode::CreateExclusive);
  if (wavErr) return {nullptr, wavErr};
  files->wav = std::move(wav);
  // Room for the final header, readable meanwhile. A recording that cannot
  // even begin its files would run without writing anything: it is refused.
  if (auto err = writeProvisionalWavHeader(files->wav)) return {nullptr, tempFiles::Named(files->wavPath, err)};
  // Without its file, or its header, the recording goes on without microphone.
  if (opts.mic) {
    auto [mic, micErr] = platform::File::Open(files->micPath, platform::File::Mode::CreateExclusive);
    if (!micErr && !writeProvisionalWavHeader(mic)) files->mic = std::move(mic);
  }
  return {std::move(files), {}};
}

util::Result<std::shared_ptr<recorder>> startRecorder(const hub& h, const recOptions& opts) {
  return startRecorder(h, opts, defaultRecorderEnv());
}

util::Result<std::shared_ptr<recorder>> startRecorder(const hub& h, const recOptions& given, recorderEnv env) {
  recOptions opts = given;
  opts.format = normaliseRecFormat(opts.format);
  platform::LocalTime t = env.localNow();
  int64_t startUs = env.nowUs();
  if (env.folder.empty()) env.folder = mediaDir();
  std::string stem = (fs::path(env.folder) / fmt::format("Corvane-{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month,
                                                          t.day, t.hour, t.minute, t.second))
                         .string();

  auto [files, err] = recorder::createFiles(stem, opts);
  if (err) return {nullptr, err};

  std::shared_ptr<recorder> r(new recorder(std::move(env), opts, startUs, std::move(files)));

  h.withCache([&](const std::vector<util::Bytes>& gop, const util::Bytes& params, bool truncated) {
    const int64_t n = static_cast<int64_t>(gop.size());
    for (int64_t i = 0; i < n; ++i) {
      const util::Bytes& msg = gop[static_cast<size_t>(i)];
      if (msg.size() < liveMsg::kHeaderSize) continue;
      recItem it{recItem::kVideo, msg[1] == 1, msgTime(msg), msg.Slice(liveMsg::kHeaderSize)};
      // Replayed frames lie 1 ms apart and end 1 ms before the start.
      if (it.us < startUs) it.us = startUs - (n - i) * 1000;
      if (i == 0 && !params.empty()) {
        std::vector<uint8_t> joined(params.begin(), params.end());
        joined.insert(joined.end(), it.data.begin(), it.data.end());
        it.data = util::Bytes(std::move(joined));
      }
      r->ch_.Send(std::move(it));  // the cache is smaller than the queue
    }
    // A cache that stopped growing at its limits lacks the frames after it:
    // the live frames that follow would refer to them.
    if (truncated) r->ch_.Send(recItem{recItem::kAwaitKey, false, startUs, {}});
  });

  r->thread_ = std::thread([raw = r.get()] { raw->loop(); });
  xlog::Infof("recording to {} (quality {}, fps {}, res {}, mic {})", r->path_, opts.quality,
              shortestNumber(opts.fps), shortestNumber(opts.res), opts.mic);
  return {r, {}};
}

void recorder::send(recItem item) {
  bool video = item.kind == recItem::kVideo;
  if (!ch_.TrySend(std::move(item)) && video && !ch_.Closed()) {
    xlog::Warn("recorder: queue full, dropping a frame");
  }
}

void recorder::video(const util::Bytes& accessUnit, bool key) {
  send(recItem{recItem::kVideo, key, env_.nowUs(), accessUnit});
}

void recorder::audio(const util::Bytes& pcm) { send(recItem{recItem::kAudio, false, env_.nowUs(), pcm}); }

void recorder::micData(int64_t us, const util::Bytes& pcm) {
  if (!hasMic_) return;
  // Pages may send up to 1 MiB a message: the queue's count alone would let
  // gigabytes wait in it.
  auto size = static_cast<int64_t>(pcm.size());
  if (micQueued_.fetch_add(size) + size > env_.limits.micQueueMaxBytes) {
    micQueued_.fetch_sub(size);
    return;
  }
  if (!ch_.TrySend(recItem{recItem::kMic, false, us, pcm})) micQueued_.fetch_sub(size);
}

bool recorder::setPaused(bool want) {
  std::lock_guard lock(ctlMu_);
  if (closing_ || shared_.paused.load() == want) return want;
  int64_t now = env_.nowUs();
  // Set before the flag, so a reader that sees the pause also sees when it began.
  if (want) shared_.pauseAt.store(now);
  shared_.paused.store(want);
  ch_.Send(recItem{want ? recItem::kPause : recItem::kResume, false, now, {}});
  return want;
}

double recorder::seconds() const {
  int64_t now = env_.nowUs();
  double s = static_cast<double>(now - startUs_) / 1e6 - static_cast<double>(shared_.pausedSecs.load()) / 1000.0;
  if (shared_.paused.load()) s -= static_cast<double>(now - shared_.pauseAt.load()) / 1e6;
  return s < 0 ? 0 : s;
}

void recorder::loop() {
  bool told = false;
  auto tellOnce = [&] {
    if (told || !timeline_.writeError()) return;
    told = true;
    failed_.store(true);
    xlog::Errorf("recording: {}; nothing more is written, what was recorded is kept", timeline_.writeError());
    if (env_.writeFailed) env_.writeFailed(timeline_.writeError());
  };
  while (auto item = ch_.Receive()) {
    if (item->kind == recItem::kMic) micQueued_.fetch_sub(static_cast<int64_t>(item->data.size()));
    timeline_.process(*item);
    tellOnce();
  }
  timeline_.finish();
  tellOnce();
}

std::string recorder::close() {
  std::lock_guard closeLock(closeMu_);
  if (!closed_) {
    {
      std::lock_guard lock(ctlMu_);
      closing_ = true;
      if (shared_.paused.load()) {  // the resume releases the frames held during the pause
        shared_.paused.store(false);
        ch_.Send(recItem{recItem::kResume, false, env_.nowUs(), {}});
      }
      ch_.Close();
    }
    if (thread_.joinable()) thread_.join();
    outcome_ = finish();
    closed_ = true;
  }
  return outcome_.files.empty() ? std::string() : outcome_.files.front();
}

recOutcome recorder::finish() {
  files_->ts.Close();
  writeWavHeader(files_->wav, static_cast<uint64_t>(timeline_.pcm()));
  files_->wav.Close();
  if (files_->mic.IsOpen()) {
    writeWavHeader(files_->mic, static_cast<uint64_t>(timeline_.micPCM()));
    files_->mic.Close();
  }
  const auto bps = static_cast<double>(recTimeline::kBytesPerSecond);
  xlog::Infof("recording stopped: {} video frames, {:.1f} s of audio, {:.1f} s of microphone", timeline_.vframes(),
              static_cast<double>(timeline_.pcm()) / bps, static_cast<double>(timeline_.micPCM()) / bps);
  // An empty raw file keeps nothing and would only be found later as clutter.
  if (timeline_.vframes() == 0) RemoveQuietly(files_->tsPath);
  if (timeline_.pcm() == 0) RemoveQuietly(files_->wavPath);
  if (timeline_.micPCM() == 0) RemoveQuietly(files_->micPath);

  if (timeline_.t0() == -1) return withoutPicture();
  if (timeline_.vframes() == 0) {
    // A key frame came, but none reached the file: what sound went in before
    // it failed is no recording.
    for (const auto* p : {&files_->wavPath, &files_->micPath}) RemoveQuietly(*p);
    return lost(timeline_.writeError() ? timeline_.writeError().Message() : "no frame reached the file");
  }
  std::string ffmpeg = env_.findFFmpeg ? env_.findFFmpeg() : std::string();
  if (ffmpeg.empty()) return withoutFFmpeg();
  return combine(ffmpeg);
}

recOutcome recorder::withoutPicture() {
  if (timeline_.pcm() > 0 && Exists(files_->wavPath)) {
    xlog::Errorf("no picture was recorded (no key frame arrived); the sound is kept in {}", files_->wavPath);
    return {recOutcome::kSoundOnly, {files_->wavPath}, {}};
  }
  if (timeline_.pcm() > 0) return lost(removedWhy());
  xlog::Error("nothing was recorded: no key frame arrived and no sound");
  return {recOutcome::kNothing, {}, {}};
}

recOutcome recorder::withoutFFmpeg() {
  std::string video = files_->base + ".ts";
  std::error_code ec;
  fs::rename(files_->tsPath, video, ec);
  if (ec) video = files_->tsPath;
  auto kept = rawFilesLeft(video);
  if (kept.empty()) return lost(removedWhy());
  xlog::Warnf("ffmpeg not found: kept {}", fmt::join(kept, ", "));
  return {recOutcome::kRawKept, std::move(kept), {}};
}

recOutcome recorder::combine(const std::string& ffmpeg) {
  // A device audio file that holds only the silence before the replayed
  // frames is no sound: mixed in, it would cut the microphone to its length.
  int64_t pcm = timeline_.deviceSound() > 0 ? timeline_.pcm() : 0;
  recFiles f{files_->tsPath, files_->wavPath, files_->micPath, path_, opts_, pcm, timeline_.micPCM(), timeline_.micOut()};
  std::string lastFailure;
  for (const auto& choice : encoderChain(opts_)) {
    auto began = std::chrono::steady_clock::now();
    std::string output;
    util::Error err = runFFmpeg(ffmpeg, ffmpegArgs(f, choice), output);
    if (err) {
      xlog::Warnf("ffmpeg with {} failed: {}\n{}", choice, err, output);
      lastFailure = Trim(fmt::format("{}: {} {}", choice, err, Trim(output)));
      RemoveQuietly(path_);
      continue;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    xlog::Infof("ffmpeg ({}) done in {:.1f}s", choice, took);
    for (const auto* p : {&files_->tsPath, &files_->wavPath, &files_->micPath}) RemoveQuietly(*p);
    if (auto size = platform::FileSize(path_)) {
      xlog::Infof("recording saved: {} ({:.1f} MB)", path_, static_cast<double>(*size) / 1e6);
    }
    return {recOutcome::kSaved, {path_}, {}};
  }
  auto kept = rawFilesLeft(files_->tsPath);
  if (kept.empty()) return lost(removedWhy());
  xlog::Errorf("could not make the final file; raw files kept ({})", lastFailure);
  return {recOutcome::kRawKept, std::move(kept), {}};
}

std::vector<std::string> recorder::rawFilesLeft(const std::string& video) const {
  std::vector<std::string> left;
  if (timeline_.vframes() > 0 && Exists(video)) left.push_back(video);
  if (timeline_.pcm() > 0 && Exists(files_->wavPath)) left.push_back(files_->wavPath);
  if (timeline_.micPCM() > 0 && Exists(files_->micPath)) left.push_back(files_->micPath);
  return left;
}

std::string recorder::removedWhy() const {
  return fmt::format("its files were removed while it ran ({}.*)", files_->base);
}

recOutcome recorder::lost(std::string why) {
  xlog::Errorf("recording lost: {}", why);
  return {recOutcome::kLost, {}, std::move(why)};
}

util::Error recorder::runFFmpeg(const std::string& program, std::vector<std::string> args, std::string& output) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdoutMode = platform::ChildSpec::Stream::Pipe;
  spec.stderrToStdout = true;
  hideWindow(spec);
  auto [child, err] = platform::ChildProcess::Start(spec);
  if (err) return err;
  std::string tail;  // ffmpeg's last words, also when the output was longer than what is kept
  platform::ReadToEnd(child->Stdout(), [&](std::string_view piece) {
    if (output.size() < kMaxCapturedOutput) output.append(piece);
    tail.append(piece);
    if (tail.size() > 2 * kOutputTail) tail.erase(0, tail.size() - kOutputTail);
  });
  int status = child->Wait();
  if (status != 0) return util::Errorf("exit status {}", status);
  // ffmpeg 5 ends with status 0 when the end of the file could not be
  // written (a disk that filled up at the last moment): without its index
  // the file does not play, so the raw files must stay.
  for (std::string_view failed : {"Error writing trailer", "Error closing file"})
    if (tail.find(failed) != std::string::npos) return util::Error("could not write the end of the file");
  return {};
}

}  // namespace app
