#include "app/console/file_target.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/media/wav_header.h"
#include "screencapture/coremedia/wav_header.h"
#include "xlog/xlog.h"

namespace app {

namespace fs = std::filesystem;

fileTarget::fileTarget(std::shared_ptr<platform::File> f, bool closeWithWriter)
    : f_(std::move(f)), created_(true), closeFile_(closeWithWriter) {}

fileTarget::fileTarget(deferredFile deferred, bool closeWithWriter)
    : f_(std::make_shared<platform::File>()), deferred_(std::move(deferred)), closeFile_(closeWithWriter) {}

util::Error fileTarget::Write(const util::Bytes& chunk) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return util::Error("closed");
    writing_ = true;
  }
  auto err = writeOrHold(chunk);
  std::lock_guard lock(mu_);
  writing_ = false;
  if (closed_ && closeFile_) f_->Close();
  return err;
}

util::Error fileTarget::writeOrHold(const util::Bytes& chunk) {
  if (created_) return writeBytes(chunk);
  if (!deferred_->ready()) {
    held_.push_back(chunk);
    heldBytes_ += chunk.size();
    while (heldBytes_ > deferred_->holdMax && !held_.empty()) {
      heldBytes_ -= held_.front().size();
      held_.pop_front();
    }
    return {};
  }
  if (deferred_->firstArrived) deferred_->firstArrived();
  auto err = createNow();
  if (!err) err = writeBytes(chunk);
  return err;
}

util::Error fileTarget::createNow() {
  created_ = true;  // one try: a file that cannot be created takes nothing more
  std::deque<util::Bytes> held = std::move(held_);
  held_.clear();
  heldBytes_ = 0;
  opening_ = true;
  auto err = deferred_->create(*f_);
  opening_ = false;
  if (err) {
    xlog::Errorf("cannot create {}: {}", deferred_->path, err);
    failed_ = true;
    return err;
  }
  for (const auto& chunk : held) {
    if (auto err = writeBytes(chunk)) return err;
  }
  return {};
}

util::Error fileTarget::writeBytes(const util::Bytes& chunk) {
  // A file keeps whole chunks only: a WAV file whole sample frames, an H.264
  // file whole access units.
  auto err = f_->WriteWhole(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  if (err && deferred_) {
    xlog::Errorf("cannot write {}: {}", deferred_->path, err);
    failed_ = true;
  }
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

bool fileTarget::settle() {
  if (!created_) {
    if (deferred_->ready()) {
      // A failure is logged and marked by createNow; what was held is lost with it.
      (void)createNow();
    } else {
      held_.clear();
      heldBytes_ = 0;
    }
  }
  return created_ && f_->IsOpen();
}

namespace {

// Opens the file at the path, emptied.
util::Error createRunFile(const std::string& path, platform::File& into) {
  auto [f, err] = platform::File::Open(path, platform::File::Mode::Truncate);
  if (err) return err;
  into = std::move(f);
  return {};
}

}  // namespace

runFiles newRunFiles(const std::string& videoPath, const std::string& audioPath, std::function<void()> firstFrame) {
  // Set by the video writer's thread once the first frame is written, read by the audio writer's.
  auto framed = std::make_shared<std::atomic<bool>>(false);
  deferredFile video{
      .path = videoPath,
      .ready = [] { return true; },  // its first write is the first frame
      .create = [videoPath](platform::File& f) { return createRunFile(videoPath, f); },
      .firstArrived =
          [framed, firstFrame] {
            framed->store(true);
            if (firstFrame) firstFrame();
          },
  };
  deferredFile audio{
      .path = audioPath,
      .ready = [framed] { return framed->load(); },
      .create =
          [audioPath](platform::File& f) {
            if (auto err = createRunFile(audioPath, f)) return err;
            return writeProvisionalWavHeader(f);
          },
      .holdMax = kHeldSoundMax,
      .firstArrived = {},
  };
  return {std::make_shared<fileTarget>(std::move(video), true), std::make_shared<fileTarget>(std::move(audio), false)};
}

namespace {

// A dangling link gets what the later open creates through it, so the check
// goes to where it points, link after link; a loop ends in the open's refusal.
util::Error checkCreatableAt(const fs::path& path, int linksLeft) {
  std::error_code ec;
  auto there = fs::status(path, ec);  // behind a link, what it points to
  if (fs::exists(there)) {
    // Opened for appending and closed again: neither its bytes nor its times
    // change. A folder or a socket refuses to open, and says why.
    if (fs::is_regular_file(there) || fs::is_directory(there) || fs::is_socket(there))
      return platform::File::Open(path.string(), platform::File::Mode::Append).err;
    return {};
  }
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::read_symlink(path, ec);
    if (ec || linksLeft == 0) return platform::File::Open(path.string(), platform::File::Mode::Append).err;
    return checkCreatableAt(path.parent_path() / target, linksLeft - 1);  // an absolute target replaces the folder
  }
  auto [f, err] = platform::File::Open(path.string(), platform::File::Mode::CreateExclusive);
  if (err) return err;
  f.Close();
  fs::remove(path, ec);
  return {};
}

}  // namespace

util::Error checkCreatable(const std::string& path) { return checkCreatableAt(path, 40); }

bool runFileComplete(const std::string& path, const fileTarget& target, const asyncWriter& writer) {
  if (target.failed()) return false;
  if (target.opening()) {
    xlog::Errorf("cannot write {}: it was never opened (a FIFO opens only once something reads it); what was sent to "
                 "it is lost",
                 path);
    return false;
  }
  bool complete = true;
  if (writer.lost() > 0) {
    xlog::Errorf("cannot write {}: it stopped taking data, and {} of the pieces sent to it were dropped so that the "
                 "capture could go on",
                 path, writer.lost());
    complete = false;
  }
  if (!writer.delivered()) {
    xlog::Errorf("cannot write {}: its writes did not finish in time; what was still queued is lost", path);
    complete = false;
  }
  return complete;
}

namespace {

// Where a file at the path is: a dangling link leads to what the open would
// create through it.
fs::path resolvedPath(fs::path path) {
  std::error_code ec;
  for (int linksLeft = 40; linksLeft > 0 && !fs::exists(path, ec); linksLeft--) {
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = path.parent_path() / target;  // an absolute target replaces the folder
  }
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // A device such as /dev/null keeps nothing that the other could overwrite.
  if (fs::is_character_file(a, ec)) return false;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    bool same = fs::equivalent(a, b, ec);  // the same device and inode
    if (!ec) return same;
  }
  return resolvedPath(a) == resolvedPath(b);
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
  } else if (target.settle()) {
    if (auto size = platform::FileSize(path)) {
      constexpr uint64_t header = screencapture::coremedia::kWavHeaderLength;
      writeWavHeader(target.file(), *size >= header ? *size - header : 0);
    }
  }
  target.closeFile();
}

}  // namespace app
