#include "app/feed/hub.h"

#include <cstring>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/media/annexb.h"
#include "app/feed/websocket.h"
#include "util/channel.h"
#include "xlog/xlog.h"

namespace app {

namespace {

constexpr size_t kDiagEnd = 300;  // "diag:" text is logged up to this byte

// The logged part of a "diag:" message. Control characters are replaced so a
// page cannot start a line of its own in the log.
std::string DiagText(std::string_view message) {
  std::string text(message.substr(5, std::min(message.size(), kDiagEnd) - 5));
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return text;
}

// The JSON text of a text item. Names from outside (a device's, a file's)
// may hold invalid UTF-8: such bytes become U+FFFD instead of failing the
// whole message. Any other failure gives the empty document.
std::string EncodeText(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

struct hub::client {
  client(std::shared_ptr<wsConn> conn, bool isControl) : ws(std::move(conn)), ch(kClientQueue), control(isControl) {}
  std::shared_ptr<wsConn> ws;
  util::Channel<util::Bytes> ch;
  std::atomic<bool> needKey{false};  // drop video until the next key frame
  const bool control;                // text items only
};

util::Bytes mkMsg(uint8_t kind, bool key, std::span<const uint8_t> payload) {
  std::vector<uint8_t> buf(liveMsg::kHeaderSize + payload.size());
  buf[0] = kind;
  buf[1] = key ? 1 : 0;
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto u = static_cast<uint64_t>(now);
  for (int i = 0; i < 8; ++i) buf[2 + i] = static_cast<uint8_t>(u >> (8 * i));
  if (!payload.empty()) std::memcpy(buf.data() + liveMsg::kHeaderSize, payload.data(), payload.size());
  return util::Bytes(std::move(buf));
}

int64_t msgTime(std::span<const uint8_t> msg) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | msg[2 + static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}

hub::hub(LiveFeedTimings timings) : timings_(timings), diag_(timings.diagCount), waker_([this] { runWaker(); }) {}

hub::~hub() {
  {
    std::lock_guard lock(wakeMu_);
    stopping_ = true;
  }
  wakeCv_.notify_one();
  waker_.join();
}

bool hub::queue(const std::shared_ptr<client>& c, const util::Bytes& msg, wakeList& wake) {
  switch (c->ch.TrySendLater(msg)) {
    case util::Channel<util::Bytes>::Queued::kNo:
      return false;
    case util::Channel<util::Bytes>::Queued::kWake:
      wake.push_back(c);
      return true;
    case util::Channel<util::Bytes>::Queued::kYes:
      return true;
  }
  return true;
}

void hub::wakeSoon(wakeList wake) {
  if (wake.empty()) return;
  bool idle;
  {
    std::lock_guard lock(wakeMu_);
    idle = toWake_.empty();
    toWake_.insert(toWake_.end(), std::make_move_iterator(wake.begin()), std::make_move_iterator(wake.end()));
  }
  if (idle) wakeCv_.notify_one();
}

void hub::runWaker() {
  std::unique_lock lock(wakeMu_);
  for (;;) {
    wakeCv_.wait(lock, [&] { return stopping_ || !toWake_.empty(); });
    if (stopping_) return;
    wakeList wake = std::exchange(toWake_, {});
    lock.unlock();
    for (const auto& c : wake) c->ch.Wake();
    wake.clear();  // may be a page's last owner: let go of it outside the lock
    lock.lock();
  }
}

void hub::video(const util::Bytes& accessUnit, bool key) {
  util::Bytes msg = mkMsg(liveMsg::kVideo, key, accessUnit);
  util::Bytes ps = key ? paramSets(accessUnit) : util::Bytes();
  wakeList wake;
  {
    // The cache and the queues change in one hold of the lock, so a page
    // joining meanwhile gets this frame once: from the cache or live.
    std::lock_guard lock(mu);
    if (key) {
      gop.clear();
      gopBytes = 0;
      gopTruncated = false;
      if (!ps.empty()) params = ps;
    }
    // Only a cache that starts with a key frame can be decoded by a newcomer.
    if (key || !gop.empty()) {
      if (gop.size() < kMaxCachedMessages && gopBytes < kMaxCachedBytes) {
        gop.push_back(msg);
        gopBytes += static_cast<int64_t>(msg.size());
      } else {
        gopTruncated = true;
      }
    }
    vbytes += static_cast<int64_t>(accessUnit.size());
    for (const auto& c : clients) {
      if (c->control) continue;
      if (c->needKey) {
        if (!key) continue;
        c->needKey = false;
      }
      if (!queue(c, msg, wake)) c->needKey = true;
    }
  }
  wakeSoon(std::move(wake));
}

void hub::audio(const util::Bytes& pcm) {
  util::Bytes msg = mkMsg(liveMsg::kAudio, false, pcm);
  wakeList wake;
  {
    std::lock_guard lock(mu);
    for (const auto& c : clients)
      if (!c->control) queue(c, msg, wake);
  }
  wakeSoon(std::move(wake));
}

void hub::text(const nlohmann::json& value) {
  const std::string doc = EncodeText(value);
  std::vector<uint8_t> buf(1 + doc.size());
  buf[0] = liveMsg::kText;
  std::memcpy(buf.data() + 1, doc.data(), doc.size());
  util::Bytes msg(std::move(buf));
  wakeList wake;
  {
    std::lock_guard lock(mu);
    for (const auto& c : clients) queue(c, msg, wake);
  }
  wakeSoon(std::move(wake));
}

void hub::resetCache() {
  std::lock_guard lock(mu);
  gop.clear();
  gopBytes = 0;
  gopTruncated = false;
  params = util::Bytes();
}

void hub::replay(const std::shared_ptr<client>& c, wakeList& wake) {
  if (gop.empty()) {
    c->needKey = true;
    return;
  }
  c->needKey = false;
  for (const auto& m : gop) {
    if (!queue(c, m, wake)) {
      c->needKey = true;
      return;
    }
  }
  // Frames after a full cache were not kept: live frames would not follow on.
  if (gopTruncated) c->needKey = true;
}

void hub::serve(HttpResponse& w, const HttpRequest& r) {
  // An exception leaving a server thread would end the process.
  try {
    servePage(w, r);
  } catch (const std::exception& e) {
    xlog::Errorf("live feed: page connection ended: {}", e.what());
  }
}

void hub::servePage(HttpResponse& w, const HttpRequest& r) {
  auto up = wsUpgrade(w, r, timings_.frameWrite);
  if (up.err) {
    if (up.err.Is(ErrWsForbidden)) {
      w.Error(kForbiddenStatus, kForbiddenBody);
    } else {
      w.Error(400, up.err.Message());
    }
    // A refused page connection ends with its answer instead of waiting
    // idle, holding a thread, for a request that will not come.
    w.CloseAfter();
    return;
  }
  auto c = std::make_shared<client>(up.value, r.QueryValue("control") == "1");
  wakeList wake;
  {
    std::lock_guard lock(mu);
    clients.insert(c);
    ever = true;
    if (!c->control) replay(c, wake);
  }
  wakeSoon(std::move(wake));

  // However this page's turn ends, it leaves the hub and its writer ends.
  std::thread writer;
  struct Leave {
    hub& h;
    const std::shared_ptr<client>& c;
    std::thread& writer;
    ~Leave() {
      h.leave(c);
      if (writer.joinable()) writer.join();
    }
  } leave{*this, c, writer};
  writer = std::thread([c] { writeLoop(*c); });
  readLoop(c);
}

void hub::writeLoop(client& c) {
  try {
    while (auto m = c.ch.Receive()) {
      const util::Bytes& b = *m;
      util::Error err = !b.empty() && b[0] == liveMsg::kText ? c.ws->write(wsOp::kText, b.span().subspan(1))
                                                             : c.ws->write(wsOp::kBinary, b.span());
      if (err) break;
    }
  } catch (const std::exception& e) {
    xlog::Errorf("live feed: page writer ended: {}", e.what());
  }
  c.ws->close();  // the reader fails next and the page leaves the hub
}

void hub::readLoop(const std::shared_ptr<client>& c) {
  diagLimiter diag;
  for (;;) {
    auto m = c->ws->read();
    if (m.err) break;
    const util::Bytes& p = m.value.payload;
    if (m.value.opcode == wsOp::kText) {
      std::string_view t(reinterpret_cast<const char*>(p.data()), p.size());
      if (t == "resync") {
        wakeList wake;
        {
          std::lock_guard lock(mu);
          replay(c, wake);
        }
        wakeSoon(std::move(wake));
      } else if (t.size() > 5 && t.substr(0, 5) == "diag:") {
        diag_.line(diag, DiagText(t));
      }
    } else if (m.value.opcode == wsOp::kBinary && p.size() > liveMsg::kHeaderSize && p[0] == liveMsg::kMic) {
      if (onMic && holdsMic(c.get())) onMic(msgTime(p), p.Slice(liveMsg::kHeaderSize));
    }
  }
  diag_.connectionEnded();
}

bool hub::holdsMic(const client* c) {
  std::lock_guard lock(mu);
  if (micOwner == nullptr) micOwner = c;
  return micOwner == c;
}

void hub::leave(const std::shared_ptr<client>& c) {
  {
    std::lock_guard lock(mu);
    clients.erase(c);
    // The owner's reading thread is the one leaving, so its last chunk has
    // already reached onMic: the next page's chunks cannot overtake it.
    if (micOwner == c.get()) micOwner = nullptr;
    lastSeen = std::chrono::steady_clock::now();
  }
  // Out of clients first, so no sender puts a message into a closed queue.
  c->ch.Close();
  c->ws->close();
}

hub::Presence hub::presence() const {
  std::lock_guard lock(mu);
  return {clients.size(), ever, lastSeen};
}

int64_t hub::takeVideoBytes() {
  std::lock_guard lock(mu);
  return std::exchange(vbytes, 0);
}

void hub::withCache(const cacheVisitor& fn) const {
  std::lock_guard lock(mu);
  fn(gop, params, gopTruncated);
}

}  // namespace app
