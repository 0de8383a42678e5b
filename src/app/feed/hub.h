#pragma once
// The live feed: fans every video access unit, PCM chunk and JSON text item
// out to the connected pages without ever blocking the media thread, and
// keeps the current group of pictures so that a page can start decoding at
// once. Served at "/ws" on the local server.
//
// Threads: video and audio run on the capture's reader thread (the media
// thread), text on application threads, serve on the server's thread for each
// page, which starts and joins that page's writer thread. The hub's own waker
// thread wakes the writers that a message found asleep, so a message costs
// its sender one wake however many pages there are. mu and wakeMu_ are never
// held together, and no lock is held while waiting on a page. diag_ takes
// its own lock, with no lock of the hub held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/feed/diag_log.h"
#include "app/feed/http_server.h"
#include "util/bytes.h"

namespace app {

struct LiveFeedTimings {
  // A frame that a page does not take in this time ends its connection.
  std::chrono::milliseconds frameWrite{5000};
  // The count of the pages' diagnostic lines left out is logged at the
  // latest this long after the first of them, when no line passes before.
  std::chrono::milliseconds diagCount{2000};
};

namespace liveMsg {
constexpr uint8_t kVideo = 1, kAudio = 2, kMic = 3;
// First byte of a text item inside the hub (not sent): the writer sends the
// rest as a text frame.
constexpr uint8_t kText = 0x00;
constexpr size_t kHeaderSize = 10;
}  // namespace liveMsg

// A live-feed message: kind, key flag, the current Unix time in microseconds
// (little-endian), then a copy of the payload. Built once, shared by all pages.
util::Bytes mkMsg(uint8_t kind, bool key, std::span<const uint8_t> payload);
// The time field of a live-feed message of at least kHeaderSize bytes.
int64_t msgTime(std::span<const uint8_t> msg);

class hub {
 public:
  static constexpr size_t kMaxCachedMessages = 1200;
  static constexpr int64_t kMaxCachedBytes = 67108864;
  static constexpr size_t kClientQueue = 2048;

  explicit hub(LiveFeedTimings timings = {});
  ~hub();
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // Media thread: never block.
  void video(const util::Bytes& accessUnit, bool key);
  void audio(const util::Bytes& pcm);
  // To every page, control pages included. A value that cannot be encoded is
  // sent as an empty text message.
  void text(const nlohmann::json& value);

  // Forgets the cached group of pictures and parameter sets, so nothing from
  // an earlier capture (maybe another device) is replayed. Called when a
  // capture starts.
  void resetCache();

  // One page connection; runs on the server's thread for it and returns when
  // the page is gone.
  void serve(HttpResponse& w, const HttpRequest& r);

  // Microphone chunks from the pages (capture time in Unix microseconds,
  // PCM); set before serving, called on the page's reading thread. Only one
  // page feeds it at a time: the first to send a chunk while no page held the
  // microphone keeps it until it leaves, and other pages' chunks are dropped,
  // so two open mirror pages never mix into one microphone file.
  std::function<void(int64_t, const util::Bytes&)> onMic;

  // What the application's watchdog reads, taken together under the lock.
  struct Presence {
    size_t clients = 0;
    bool ever = false;  // a page has connected since the start
    std::chrono::steady_clock::time_point lastSeen{};  // when the last page connection ended
  };
  Presence presence() const;
  // Video payload bytes received since the last call.
  int64_t takeVideoBytes();
  // Runs fn with the cached messages (oldest first, the first a key frame),
  // the last parameter sets and whether frames after the cache were not kept
  // (it reached its limits), holding the lock (the recorder's start).
  using cacheVisitor =
      std::function<void(const std::vector<util::Bytes>& gop, const util::Bytes& params, bool truncated)>;
  void withCache(const cacheVisitor& fn) const;

 private:
  struct client;
  using wakeList = std::vector<std::shared_ptr<client>>;
  // Queues msg without waking the page's writer; a writer to wake goes on `wake`.
  static bool queue(const std::shared_ptr<client>& c, const util::Bytes& msg, wakeList& wake);
  void replay(const std::shared_ptr<client>& c, wakeList& wake);  // under mu
  // Hands the writers to the waker thread; called without mu.
  void wakeSoon(wakeList wake);
  void runWaker();
  void servePage(HttpResponse& w, const HttpRequest& r);
  static void writeLoop(client& c);  // the page's writer thread
  void readLoop(const std::shared_ptr<client>& c);
  // Whether c holds the microphone, taking it when no page does.
  bool holdsMic(const client* c);
  void leave(const std::shared_ptr<client>& c);

  const LiveFeedTimings timings_;
  mutable std::mutex mu;  // guards clients, gop, gopBytes, gopTruncated, params, lastSeen, ever, vbytes, micOwner
  std::set<std::shared_ptr<client>> clients;
  std::vector<util::Bytes> gop;
  int64_t gopBytes = 0;
  // The cache stopped growing at its limits: frames after it were not kept,
  // so a page replaying it must wait for the next key frame.
  bool gopTruncated = false;
  util::Bytes params;
  std::chrono::steady_clock::time_point lastSeen{};
  bool ever = false;
  int64_t vbytes = 0;
  // The page whose microphone chunks reach onMic; only compared, never
  // followed, and cleared when that page leaves, so it never outlives it.
  const client* micOwner = nullptr;

  diagLog diag_;

  std::mutex wakeMu_;  // guards toWake_ and stopping_
  std::condition_variable wakeCv_;
  wakeList toWake_;
  bool stopping_ = false;
  std::thread waker_;  // last: starts once everything above is ready
};

}  // namespace app
