#pragma once
// A consumer of the sink behind a queue and a thread of its own: file writers
// block the producer when their queue is full, live players and the streaming
// relay drop the chunk instead. A file writer's wait is bounded: once its
// target has taken nothing for stallWait (a FIFO that nobody reads), it drops
// and counts what finds its queue full from then on, so that one stuck file
// does not hold up the capture and every other output with it.
//
// Threads: Write runs on the producer's thread (the capture's, through the
// sink); the writer thread, owned by the writer, is the only caller of the
// target's Write; Close and finished come from the owner's threads, lost from
// any. Close joins the thread, or, when it is still stuck in its target after
// closeWait, detaches it: the thread holds its own share of what it uses.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/media/media_writer.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"

namespace app {

// The waits of the queued writers, the statistics loop and the relay.
struct WriterTimings {
  std::chrono::milliseconds closeWait{3000};        // Close waits this long for the writer thread
  // A blocking writer whose target took nothing for this long while its queue
  // is full drops from then on: far beyond any pause of a disk that works,
  // and the queue has already held up to a minute of video before.
  std::chrono::milliseconds stallWait{10000};
  std::chrono::milliseconds statsPeriod{5000};      // one statistics line per period
  std::chrono::milliseconds netRetry{300};          // a relay connection is tried at most this often
  std::chrono::milliseconds netConnect{200};        // and each try waits this long
  std::chrono::milliseconds netWriteDeadline{1000}; // a relay write that takes longer ends the connection
};

// Where a queued writer writes: a file, a player's input, a relay connection.
class WriterTarget {
 public:
  virtual ~WriterTarget() = default;
  virtual util::Error Write(const util::Bytes& chunk) = 0;
  // Releases the target; must make a Write that is blocked in it return.
  // Targets without a close operation keep the default.
  virtual void Close() {}
};

class asyncWriter final : public MediaWriter {
 public:
  // Starts the writer thread.
  asyncWriter(std::string name, std::shared_ptr<WriterTarget> w, size_t depth, bool drop, WriterTimings timings = {});
  ~asyncWriter() override;  // Close()

  // Queues the chunk. The buffer is immutable and shared, so holding it
  // decouples the producer exactly as a copy would. A blocking writer waits
  // for room until its target has taken nothing for stallWait; then it stalls.
  void Write(const util::Bytes& chunk) override;
  // Only the first call does anything: lets the thread finish the queue, waits
  // at most closeWait for it, then closes the target (also after a time-out).
  void Close() override;

  // True once the writer thread has ended.
  bool finished() const;
  // After Close: whether the thread was through its queue before the target
  // was closed. False when Close gave up on it: what was still queued, or in a
  // write that was blocked, did not reach the target. (A write that failed is
  // the target's to tell.)
  bool delivered() const;
  // The chunks that a stalled blocking writer dropped (0 for a drop-mode
  // writer, whose losses are its purpose).
  int64_t lost() const { return lost_.load(); }
  const std::string& name() const { return name_; }

 private:
  struct Shared;

  const std::string name_;
  const bool drop_;
  const WriterTimings timings_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::once_flag once_;
  std::atomic<bool> delivered_{false};
  bool stalled_ = false;  // the producer's own
  std::atomic<int64_t> lost_{0};
};

std::shared_ptr<asyncWriter> newAsyncWriter(std::string name, std::shared_ptr<WriterTarget> w, size_t depth,
                                            bool drop, WriterTimings timings = {});

}  // namespace app
