#pragma once
// The console run's files and player inputs as queued writers' targets, and
// the completion of its WAV file.
//
// Threads: Write runs on the queued writer's thread; Close, closeFile and
// completeWav on the thread that finishes the run. mu_ guards closed_,
// closeFile_ and writing_, and with them when the file may be closed: never
// while a write is in progress.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/media/async_writer.h"
#include "platform/file.h"

namespace app {

class fileTarget final : public WriterTarget {
 public:
  // With closeWithWriter the file is closed when the writer closes the
  // target; otherwise it stays open for closeFile.
  fileTarget(std::shared_ptr<platform::File> f, bool closeWithWriter);

  util::Error Write(const util::Bytes& chunk) override;
  // Takes no more writes. A write that is blocked in the file is left to return.
  void Close() override;
  // Closes the file now, or as soon as the write in progress returns.
  void closeFile();
  bool fileOpen();

  // For the thread that finishes the run, once the writer's thread has ended.
  const platform::File& file() const { return *f_; }

 private:
  std::shared_ptr<platform::File> f_;
  std::mutex mu_;
  bool closed_ = false;
  bool closeFile_;
  bool writing_ = false;
};

// Finishes the WAV file after its writer was closed: once the writer's thread
// has ended (waiting at most `wait`), the header for the data behind the
// first 44 bytes goes in. The file is closed in any case; a writer still busy
// keeps the header out, and the file is closed when its write returns.
void completeWav(const std::string& path, fileTarget& target, const asyncWriter& writer,
                 std::chrono::milliseconds wait);

}  // namespace app
