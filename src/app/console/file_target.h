#pragma once
// The console run's files and player inputs as queued writers' targets, and
// the completion of its WAV file.
//
// Threads: Write runs on the queued writer's thread; Close, closeFile and
// completeWav on the thread that finishes the run. mu_ guards closed_,
// closeFile_ and writing_, and with them when the file may be closed: never
// while a write is in progress. The file of a deferred target, its held
// chunks and created_ belong to the writer's thread, and to the finishing
// thread once the writer's thread has ended; failed() and opening() may be
// asked from any thread.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/media/async_writer.h"
#include "platform/file.h"

namespace app {

// A file that comes into being only when it is needed.
struct deferredFile {
  std::string path;  // for the messages
  // Whether the file may be created now; until then writes are held.
  std::function<bool()> ready;
  // Opens the file into its argument and writes what the file starts with.
  std::function<util::Error(platform::File&)> create;
  // Held chunks beyond this many bytes drop the oldest.
  size_t holdMax = 0;
  // Runs on the writer's thread when the first write finds the file ready,
  // before the file is created: creating it may take long (a FIFO opens only
  // once something reads it). May be empty.
  std::function<void()> firstArrived;
};

class fileTarget final : public WriterTarget {
 public:
  // With closeWithWriter the file is closed when the writer closes the
  // target; otherwise it stays open for closeFile.
  fileTarget(std::shared_ptr<platform::File> f, bool closeWithWriter);
  // The file is created at the first write that finds it ready.
  fileTarget(deferredFile deferred, bool closeWithWriter);

  util::Error Write(const util::Bytes& chunk) override;
  // Takes no more writes. A write that is blocked in the file is left to return.
  void Close() override;
  // Closes the file now, or as soon as the write in progress returns.
  void closeFile();
  bool fileOpen();
  // A deferred file could not be created or written: what was sent to it is
  // not all in it. The failure was logged as an error when it happened.
  bool failed() const { return failed_.load(); }
  // The writer's thread is in the file's creation: the open has not returned.
  bool opening() const { return opening_.load(); }

  // For the thread that finishes the run, once the writer's thread has ended:
  // a deferred file that is ready but not created yet (nothing came after it
  // became ready) is created with what was held; one that never became ready
  // drops what was held and stays uncreated. True when the file exists.
  bool settle();

  const platform::File& file() const { return *f_; }

 private:
  util::Error writeOrHold(const util::Bytes& chunk);
  util::Error createNow();
  util::Error writeBytes(const util::Bytes& chunk);

  std::shared_ptr<platform::File> f_;
  std::optional<deferredFile> deferred_;
  bool created_ = false;
  std::deque<util::Bytes> held_;
  size_t heldBytes_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<bool> opening_{false};

  std::mutex mu_;
  bool closed_ = false;
  bool closeFile_;
  bool writing_ = false;
};

// The console run's H.264 and WAV files. Both are created (truncated) when
// the first video frame comes to the video file's writer, not before, so that
// a run that captures no frame leaves files already at those paths as they
// were. The WAV file starts with a provisional header; sound that arrives
// before the first frame is held (up to kHeldSoundMax bytes, the latest kept)
// and written behind it. A file that cannot be created or written then is
// logged as an error and takes nothing more. `firstFrame` runs on the video
// file's writer thread when the first frame has come, before the video file
// is opened (which may wait for a FIFO's reader): the WAV file's writer, whose
// thread owns the held sound, is to be given an empty write then, so that the
// sound reaches its own file at once rather than with the next sound (a run
// killed before that would lose it), whatever becomes of the video file.
struct runFiles {
  std::shared_ptr<fileTarget> video;  // closed with its writer
  std::shared_ptr<fileTarget> audio;  // left open for completeWav
};
constexpr size_t kHeldSoundMax = 30 * 192000;  // 30 s of 48 kHz 16-bit stereo
runFiles newRunFiles(const std::string& videoPath, const std::string& audioPath,
                     std::function<void()> firstFrame = {});

// Whether a file can be written at the path, checked without changing a file
// that is there. A folder or a socket is refused; a FIFO or a device passes
// unchecked: even opening it would be noticed on its other side.
util::Error checkCreatable(const std::string& path);

// After the run file's writer was closed: whether everything sent to the file
// is in it. What is missing is logged as an error here (a file that was still
// being opened, pieces that its stalled writer dropped, writes that did not
// finish in time) unless its failure was logged when it happened.
bool runFileComplete(const std::string& path, const fileTarget& target, const asyncWriter& writer);

// Whether the two paths are one file: the same file where both exist (a hard
// or a symbolic link to it too), else the same place once links are followed.
// A character device (/dev/null) is not one file in this sense.
bool sameFile(const std::string& a, const std::string& b);

// Finishes the WAV file after its writer was closed: once the writer's thread
// has ended (waiting at most `wait`), the file is settled and, when it exists,
// the header for the data behind the first 44 bytes goes in. The file is
// closed in any case; a writer still busy keeps the final header out (the
// provisional one stays), and the file is closed when its write returns.
void completeWav(const std::string& path, fileTarget& target, const asyncWriter& writer,
                 std::chrono::milliseconds wait);

}  // namespace app
