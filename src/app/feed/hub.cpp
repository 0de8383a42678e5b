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

hub::hub(LiveFeedTimings timings) : timings_(timings) {}

hub::~hub() = default;

void hub::video(const util::Bytes& accessUnit, bool key) {
  util::Bytes msg = mkMsg(liveMsg::kVideo, key, accessUnit);
  util::Bytes ps = key ? paramSets(accessUnit) : util::Bytes();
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
    if (!c->ch.TrySend(msg)) c->needKey = true;
  }
}

void hub::audio(const util::Bytes& pcm) {
  util::Bytes msg = mkMsg(liveMsg::kAudio, false, pcm);
  std::lock_guard lock(mu);
  for (const auto& c : clients)
    if (!c->control) c->ch.TrySend(msg);
}

void hub::text(const nlohmann::json& value) {
  std::string doc;
  try {
    doc = value.dump();
  } catch (const nlohmann::json::exception&) {
    doc.clear();
  }
  std::vector<uint8_t> buf(1 + doc.size());
  buf[0] = 0x00;  // tells the writer thread to send a text frame
  std::memcpy(buf.data() + 1, doc.data(), doc.size());
  util::Bytes msg(std::move(buf));
  std::lock_guard lock(mu);
  for (const auto& c : clients) c->ch.TrySend(msg);
}

void hub::resetCache() {
  std::lock_guard lock(mu);
  gop.clear();
  gopBytes = 0;
  gopTruncated = false;
  params = util::Bytes();
}

void hub::replay(client& c) {
  if (gop.empty()) {
    c.needKey = true;
    return;
  }
  c.needKey = false;
  for (const auto& m : gop) {
    if (!c.ch.TrySend(m)) {
      c.needKey = true;
      return;
    }
  }
  // Frames after a full cache were not kept: live frames would not follow on.
  if (gopTruncated) c.needKey = true;
}

void hub::serve(HttpResponse& w, const HttpRequest& r) {
  auto up = wsUpgrade(w, r, timings_.frameWrite);
  if (up.err) {
    if (up.err.Is(ErrWsForbidden)) {
      w.Error(kForbiddenStatus, kForbiddenBody);
    } else {
      w.Error(400, up.err.Message());
    }
    return;
  }
  auto c = std::make_shared<client>(up.value, r.QueryValue("control") == "1");
  {
    std::lock_guard lock(mu);
    clients.insert(c);
    ever = true;
    if (!c->control) replay(*c);
  }

  std::thread writer([c] {
    while (auto m = c->ch.Receive()) {
      const util::Bytes& b = *m;
      util::Error err = !b.empty() && b[0] == 0x00 ? c->ws->write(wsOp::kText, b.span().subspan(1))
                                                   : c->ws->write(wsOp::kBinary, b.span());
      if (err) {
        c->ws->close();  // the reader fails next and unregisters the page
        return;
      }
    }
  });

  for (;;) {
    auto m = c->ws->read();
    if (m.err) break;
    const util::Bytes& p = m.value.payload;
    if (m.value.opcode == wsOp::kText) {
      std::string_view t(reinterpret_cast<const char*>(p.data()), p.size());
      if (t == "resync") {
        std::lock_guard lock(mu);
        replay(*c);
      } else if (t.size() > 5 && t.substr(0, 5) == "diag:") {
        xlog::Infof("page: {}", DiagText(t));
      }
    } else if (m.value.opcode == wsOp::kBinary && p.size() > liveMsg::kHeaderSize && p[0] == liveMsg::kMic) {
      if (onMic) onMic(msgTime(p), p.Slice(liveMsg::kHeaderSize));
    }
  }

  {
    std::lock_guard lock(mu);
    clients.erase(c);
    lastSeen = std::chrono::steady_clock::now();
  }
  c->ch.Close();
  c->ws->close();
  writer.join();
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
