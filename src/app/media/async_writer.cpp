#include "app/media/async_writer.h"

#include <condition_variable>

#include "xlog/xlog.h"

namespace app {

// What the writer thread uses; it keeps its own share, so a thread that is
// abandoned after a time-out never touches freed state.
struct asyncWriter::Shared {
  Shared(size_t depth, std::shared_ptr<WriterTarget> target) : ch(depth), w(std::move(target)) {}
  util::Channel<util::Bytes> ch;
  std::shared_ptr<WriterTarget> w;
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
  shared_->ch.Send(chunk);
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
