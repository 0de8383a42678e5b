#include "app/console/file_target.h"

#include <thread>

#include "app/media/wav_header.h"
#include "xlog/xlog.h"

namespace app {

fileTarget::fileTarget(std::shared_ptr<platform::File> f, bool closeWithWriter)
    : f_(std::move(f)), closeFile_(closeWithWriter) {}

util::Error fileTarget::Write(const util::Bytes& chunk) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return util::Error("closed");
    writing_ = true;
  }
  auto err = f_->WriteAll(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  std::lock_guard lock(mu_);
  writing_ = false;
  if (closed_ && closeFile_) f_->Close();
  return err;
}

void fileTarget::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (closeFile_ && !writing_) f_->Close();
}

void fileTarget::closeFile() {
  std::lock_guard lock(mu_);
  closed_ = true;
  closeFile_ = true;
  if (!writing_) f_->Close();
}

bool fileTarget::fileOpen() {
  std::lock_guard lock(mu_);
  return f_->IsOpen();
}

void completeWav(const std::string& path, fileTarget& target, const asyncWriter& writer,
                 std::chrono::milliseconds wait) {
  // The header goes in only once the writer's thread has ended, so that no
  // write of the thread can land after it.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!writer.finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!writer.finished()) {
    xlog::Warnf("{}: the audio writer is still busy; the WAV header is not written", path);
  } else if (auto size = platform::FileSize(path)) {
    writeWavHeader(target.file(), *size >= 44 ? *size - 44 : 0);
  }
  target.closeFile();
}

}  // namespace app
