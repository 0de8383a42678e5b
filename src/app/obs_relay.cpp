/*
 * netWriter forwards chunks to a TCP address, dialling only on the first Write after the last
 * failure and at most once per netRetry, and never reporting send errors to its caller. mu_
 * serialises writers, while closeMu_ guards closed_ and live_ so Close can shut down a socket that
 * a blocked SendAll is using. Close then drops the connection and ends the shared relay ffmpeg.
 */
#include "app/obs_relay.h"

#include "platform/child_process.h"
#include "xlog/xlog.h"

namespace app {

namespace {

// The running relay ffmpeg, shared by both relay writers.
std::mutex obsMu;
std::unique_ptr<platform::ChildProcess> obsCmd;

void killObsCmd() {
  std::lock_guard lock(obsMu);
  if (!obsCmd) return;
  // Kill then Wait, so the process has ended before its handle is dropped.
  obsCmd->Kill();
  obsCmd->Wait();
  obsCmd.reset();
}

}  // namespace

netWriter::netWriter(std::string addr, WriterTimings timings) : addr_(std::move(addr)), timings_(timings) {}

util::Error netWriter::Write(const util::Bytes& chunk) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard closing(closeMu_);
    if (closed_) return {};
  }
  if (!conn_) {
    auto now = std::chrono::steady_clock::now();
    // The first attempt always dials; later ones wait for netRetry since the last try.
    if (hasTried_ && now - lastTry_ < timings_.netRetry) return {};
    hasTried_ = true;
    lastTry_ = now;
    auto dialed = platform::Socket::Connect(addr_, timings_.netConnect);
    if (dialed.err) return {};
    auto conn = std::make_shared<platform::Socket>(std::move(dialed.value));
    {
      std::lock_guard closing(closeMu_);
      // Close may have run during the dial: the fresh socket is then dropped instead of published.
      if (closed_) return {};
      live_ = conn;
    }
    conn_ = std::move(conn);
    xlog::Debugf("OBS feed connected: {}", addr_);
  }
  auto err = conn_->SendAll(chunk.span(), std::chrono::steady_clock::now() + timings_.netWriteDeadline);
  // A failed send drops the connection; the next Write redials once the retry interval has passed.
  if (err) {
    std::lock_guard closing(closeMu_);
    live_.reset();
    conn_.reset();
  }
  return {};
}

void netWriter::Close() {
  {
    std::lock_guard closing(closeMu_);
    closed_ = true;
    // Shutting the socket down makes a SendAll blocked under mu_ return, so the lock below can be
    // taken.
    if (live_) live_->Shutdown();
    live_.reset();
  }
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  killObsCmd();
}

}  // namespace app
