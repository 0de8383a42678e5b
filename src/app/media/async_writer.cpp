#include "app/media/async_writer.h"

#include <condition_variable>

#include "xlog/xlog.h"

namespace app {

// What the writer thread uses; it keeps its own share, so a thread that is
// abandoned after a time-out never touches freed state.
struct asyncWriter::Shared {
  using clock = std::chrono::steady_clock;

  Shared(size_t depth, std::shared_ptr<WriterTarget> target) : ch(depth), w(std::move(target)) { stampTaken(); }
  void stampTaken() { lastTaken.store(clock::now().time_since_epoch().count()); }
  clock::time_point takenAt() const { return clock::time_point(clock::duration(lastTaken.load())); }

  util::Channel<util::Bytes> ch;
  std::shared_ptr<WriterTarget> w;
  // When the thread last took a chunk off the queue (at first: its start).
  std::atomic<clock::rep> lastTaken;
  std::mutex mu;
  std::condition_variable doneCv;
  bool done = false;
};

asyncWriter::asyncWriter(std::string name, std::shared_ptr<WriterTarget> w, size_t depth, bool drop,
                         WriterTimings timings)
    : name_(std::move(name)), drop_(drop), timings_(timings), shared_(std::make_shared<Shared>(depth, std::move(w))) {
  thread_ = std::thread([s = shared_, name = name_] {
    bool failed = false;
    while (auto chunk = s->ch.Receive()) {
      s->stampTaken();
      if (failed) continue;  // keep draining so a blocking producer never hangs on a dead target
      if (auto err = s->w->Write(*chunk)) {
        xlog::Debugf("{} write error: {}", name, err);
        failed = true;
      }
    }
    std::lock_guard lock(s->mu);
    s->done = true;
    s->doneCv.notify_all();
  });
}

asyncWriter::~asyncWriter() { Close(); }

std::shared_ptr<asyncWriter> newAsyncWriter(std::string name, std::shared_ptr<WriterTarget> w, size_t depth,
                                            bool drop, WriterTimings timings) {
  return std::make_shared<asyncWriter>(std::move(name), std::move(w), depth, drop, timings);
}

void asyncWriter::Write(const util::Bytes& chunk) {
  if (drop_) {
    if (!shared_->ch.TrySend(chunk)) xlog::Debugf("{}: dropping data (consumer too slow)", name_);
    return;
  }
  if (stalled_) {
    if (!shared_->ch.TrySend(chunk)) lost_++;
    return;
  }
  // Taking a chunk is what makes room, so the wait ends as soon as the target
  // moves again.
  if (shared_->ch.SendUntil(chunk, shared_->takenAt() + timings_.stallWait)) return;
  if (shared_->ch.Closed()) return;  // a forced finish closed it under a capture that still runs
  stalled_ = true;
  lost_++;
  xlog::Warnf("{}: nothing was taken for {:g} s; what finds the queue full is dropped from now on", name_,
              std::chrono::duration<double>(timings_.stallWait).count());
}

void asyncWriter::Close() {
  std::call_once(once_, [this] {
    shared_->ch.Close();
    bool done;
    {
      std::unique_lock lock(shared_->mu);
      done = shared_->doneCv.wait_for(lock, timings_.closeWait, [&] { return shared_->done; });
    }
    delivered_ = done;
    shared_->w->Close();
    // A thread still stuck in its target after the wait owns what it uses and
    // ends once the target's close has made its write return.
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  });
}

bool asyncWriter::delivered() const { return delivered_.load(); }

bool asyncWriter::finished() const {
  std::lock_guard lock(shared_->mu);
  return shared_->done;
}

}  // namespace app
