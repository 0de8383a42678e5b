/*
 * Runs the OBS relay: startOBSOutput launches an ffmpeg child that listens on two loopback TCP
 * ports, copies the H.264, encodes the PCM to AAC and sends MPEG-TS to a local UDP port, then adds
 * one queued netWriter per port to the sink. Each netWriter dials its port on first use and again
 * after a failure, and closing either writer ends the shared child.
 */
#include "app/media/obs_relay.h"

#include <fmt/format.h>

#include "app/common/ffmpeg_locate.h"
#include "platform/child_process.h"
#include "xlog/xlog.h"

namespace app {

namespace {

// The running relay ffmpeg, shared by both relay writers.
std::mutex obsMu;
// Set under obsMu by startOBSOutput and cleared by stopOBSOutput, so a second stop finds it empty
// and does nothing.
std::shared_ptr<platform::ChildProcess> obsCmd;

std::string inputAddress(int port) { return fmt::format("tcp://127.0.0.1:{}?listen=1", port); }

}  // namespace

void stopOBSOutput() {
  std::lock_guard lock(obsMu);
  if (!obsCmd) return;
  obsCmd->Kill();
  obsCmd->Wait();
  obsCmd.reset();
}

void startOBSOutput(avSink& sink, const childStarter& start) {
  std::string ffmpeg = findFFmpeg();
  if (ffmpeg.empty()) {
    xlog::Error("ffmpeg not found next to corvane: OBS output disabled");
    return;
  }
  platform::ChildSpec spec;
  spec.program = ffmpeg;
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-probesize", "32", "-analyzeduration", "0",
               "-use_wallclock_as_timestamps", "1", "-thread_queue_size", "512", "-f", "h264", "-i",
               inputAddress(kObsVideoPort), "-use_wallclock_as_timestamps", "1", "-thread_queue_size", "512", "-f",
               "s16le", "-ar", "48000", "-ac", "2", "-i", inputAddress(kObsAudioPort), "-map", "0:v", "-map", "1:a",
               "-c:v", "copy", "-c:a", "aac", "-b:a", "160k", "-f", "mpegts", "-muxdelay", "0", "-muxpreload", "0",
               "-flush_packets", "1", "udp://127.0.0.1:5000?pkt_size=1316"};
  spec.stdinMode = platform::ChildSpec::Stream::Null;
  spec.stdoutMode = platform::ChildSpec::Stream::Null;
  auto started = start(spec);
  if (started.err) {
    xlog::Errorf("cannot start ffmpeg for OBS: {}", started.err);
    return;
  }
  {
    std::lock_guard lock(obsMu);
    obsCmd = std::move(started.value);
  }
  auto addr = [](int port) { return fmt::format("127.0.0.1:{}", port); };
  // The writers are added only after the child has started; until ffmpeg listens, their dials fail
  // and their chunks are dropped.
  sink.video.push_back(newAsyncWriter("obs-video", std::make_shared<netWriter>(addr(kObsVideoPort)), 256, true));
  sink.audio.push_back(newAsyncWriter("obs-audio", std::make_shared<netWriter>(addr(kObsAudioPort)), 128, true));
  xlog::Info(
      "OBS output: in OBS add a Media Source, untick 'Local File', Input = udp://127.0.0.1:5000, Input Format = "
      "mpegts");
}

netWriter::netWriter(std::string addr, WriterTimings timings) : addr_(std::move(addr)), timings_(timings) {}

util::Error netWriter::Write(const util::Bytes& chunk) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard closing(closeMu_);
    if (closed_) return {};
  }
  if (!conn_) {
    auto now = std::chrono::steady_clock::now();
    // Dials at most once per netRetry: were it 1 s, a chunk arriving 300 ms after a failed dial is
    // dropped without dialing.
    if (hasTried_ && now - lastTry_ < timings_.netRetry) return {};
    hasTried_ = true;
    lastTry_ = now;
    auto dialed = platform::Socket::Connect(addr_, timings_.netConnect);
    if (dialed.err) return {};
    auto conn = std::make_shared<platform::Socket>(std::move(dialed.value));
    {
      // Close may have run during the dial; publishing the socket in live_ lets a later Close shut
      // it down without waiting for mu_.
      std::lock_guard closing(closeMu_);
      if (closed_) return {};
      live_ = conn;
    }
    conn_ = std::move(conn);
    xlog::Debugf("OBS feed connected: {}", addr_);
  }
  auto err = conn_->SendAll(chunk.span(), std::chrono::steady_clock::now() + timings_.netWriteDeadline);
  if (err) {
    // The failed socket is forgotten but lastTry_ is not touched, so the next write redials as
    // soon as netRetry has passed since the last dial.
    std::lock_guard closing(closeMu_);
    live_.reset();
    conn_.reset();
  }
  return {};
}

void netWriter::Close() {
  {
    // Shutting down under closeMu_ alone makes a Write blocked in SendAll return, so the wait for
    // mu_ below can end.
    std::lock_guard closing(closeMu_);
    closed_ = true;
    if (live_) live_->Shutdown();
    live_.reset();
  }
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  stopOBSOutput();
}

}  // namespace app
