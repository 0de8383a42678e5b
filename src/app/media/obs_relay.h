#pragma once
// The streaming relay for OBS: an ffmpeg child listening on two local TCP
// ports for raw H.264 and PCM and sending MPEG-TS over UDP, fed by two
// netWriter targets that connect lazily and never fail.
//
// Threads: a netWriter's Write runs on its queued writer's thread; Close comes
// from the thread that closes the sink, maybe while a Write is blocked, and
// reaches the connection through closeMu_ without waiting for mu_.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/media/async_writer.h"
#include "app/media/av_sink.h"
#include "platform/child_process.h"
#include "platform/socket.h"

namespace app {

constexpr int kObsVideoPort = 5911;
constexpr int kObsAudioPort = 5912;

class netWriter final : public WriterTarget {
 public:
  explicit netWriter(std::string addr, WriterTimings timings = {});

  // Connects when needed (at most every netRetry) and writes the whole chunk;
  // a failure only drops the chunk or the connection. Never an error.
  util::Error Write(const util::Bytes& chunk) override;
  // Shuts the connection down (a write blocked in it returns at once), then
  // ends the relay's ffmpeg. Later writes drop their chunks.
  void Close() override;

  const std::string& addr() const { return addr_; }

 private:
  const std::string addr_;
  const WriterTimings timings_;
  std::mutex mu_;  // serialises Write and Close
  std::shared_ptr<platform::Socket> conn_;
  std::chrono::steady_clock::time_point lastTry_{};
  bool hasTried_ = false;

  std::mutex closeMu_;  // guards closed_ and lets Close reach conn_ without waiting for mu_
  bool closed_ = false;
  std::shared_ptr<platform::Socket> live_;
};

// Starts a child process on behalf of whoever must end it with its others.
using childStarter =
    std::function<util::Result<std::shared_ptr<platform::ChildProcess>>(const platform::ChildSpec& spec)>;

// Starts the relay's ffmpeg through `start` (a run starts it among its
// children, so that every way the run ends ends it too) and adds its writers
// "obs-video" and "obs-audio" to the sink. Without ffmpeg the capture goes on
// without the relay.
void startOBSOutput(avSink& sink, const childStarter& start);
// Ends the relay's ffmpeg, if one runs; the writers' close does it too.
void stopOBSOutput();

}  // namespace app
