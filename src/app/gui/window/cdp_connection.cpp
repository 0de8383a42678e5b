/*
 * Carries DevTools commands and their replies over a pair of pipe files. call() registers its id
 * in pending_, sends one NUL-terminated JSON message and waits on settled_. It wakes when the
 * reader thread's dispatch marks that id done, or when readLoop sets ended_. post() draws from the
 * same id counter but registers nothing, so dispatch drops its replies. Messages without an
 * integer id go to onEvent_ on the reader thread.
 */
#include "app/gui/window/cdp_connection.h"

#include "xlog/xlog.h"

namespace app {

using nlohmann::json;

CdpConnection::CdpConnection(platform::File toBrowser, platform::File fromBrowser, EventHandler onEvent,
                             std::function<void()> onEnd)
    : to_(std::move(toBrowser)), from_(std::move(fromBrowser)), onEvent_(std::move(onEvent)),
      onEnd_(std::move(onEnd)) {
  // The thread starts in the body, after every member is initialised, because readLoop uses them
  // at once.
  reader_ = std::thread([this] { readLoop(); });
}

CdpConnection::~CdpConnection() {
  closeWrite();
  reader_.join();
}

void CdpConnection::closeWrite() {
  std::lock_guard lock(writeMu_);
  to_.Close();
}

util::Error CdpConnection::send(int64_t id, const std::string& method, const json& params,
                                const std::string& sessionId) {
  json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  // The replace handler puts a replacement character for invalid UTF-8 instead of throwing.
  std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  // The NUL is the separator that the browser and readLoop split messages on.
  text.push_back('\0');
  {
    std::lock_guard lock(mu_);
    if (ended_) return util::Errorf("{}: browser connection closed", method);  // a browser gone: nothing to write to
  }
  std::lock_guard lock(writeMu_);
  if (!to_.IsOpen()) return util::Errorf("{}: browser connection closed", method);
  if (auto err = to_.WriteAll(text)) return util::Wrapf(err, "{}: {}", method, err.Message());
  return {};
}

util::Result<json> CdpConnection::call(const std::string& method, const json& params, const std::string& sessionId,
                                       std::chrono::milliseconds timeout) {
  int64_t id;
  {
    std::lock_guard lock(writeMu_);
    // nextId_ is shared with post() under writeMu_, so every id is distinct; the first is 1.
    id = ++nextId_;
  }
  {
    std::lock_guard lock(mu_);
    if (ended_) return {{}, util::Errorf("{}: browser connection closed", method)};
    // The entry exists before sending, so a reply that arrives at once finds its waiter in
    // dispatch instead of being dropped.
    pending_[id];
  }
  if (auto err = send(id, method, params, sessionId)) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return {{}, err};
  }
  std::unique_lock lock(mu_);
  // False only when the timeout passes with neither a reply nor the end.
  bool settled = settled_.wait_for(lock, timeout, [&] { return pending_[id].done || ended_; });
  Pending p = std::move(pending_[id]);
  // The entry goes in every outcome, so a reply that arrives after a timeout finds nothing and is
  // ignored.
  pending_.erase(id);
  if (!settled) return {{}, util::Errorf("{}: no answer within {} ms", method, timeout.count())};
  // Woken without a reply means ended_ was set.
  if (!p.done) return {{}, util::Errorf("{}: browser connection closed", method)};
  if (p.reply.contains("error")) {
    return {{}, util::Errorf("{}: {}", method, p.reply["error"].value("message", std::string("error")))};
  }
  return {p.reply.value("result", json::object()), {}};
}

util::Error CdpConnection::post(const std::string& method, const json& params, const std::string& sessionId) {
  int64_t id;
  {
    std::lock_guard lock(writeMu_);
    id = ++nextId_;
  }
  return send(id, method, params, sessionId);
}

void CdpConnection::dispatch(const std::string& text) {
  // Unparsable text yields a discarded value, which the object check rejects together with
  // non-object JSON.
  json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) {
    xlog::Warnf("browser sent a message that is not JSON ({} bytes)", text.size());
    return;
  }
  if (msg.contains("id") && msg["id"].is_number_integer()) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(msg["id"].get<int64_t>());
    if (it != pending_.end()) {  // replies to posts and to timed-out calls have no waiter
      it->second.done = true;
      it->second.reply = std::move(msg);
      settled_.notify_all();
    }
    return;
  }
  if (onEvent_) onEvent_(msg);
}

void CdpConnection::readLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    long n = from_.Read(chunk, sizeof chunk);
    // Zero is the browser closing its end; a negative value is a read failure; both end the loop.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nul; (nul = buffer.find('\0', start)) != std::string::npos; start = nul + 1) {
      dispatch(buffer.substr(start, nul - start));
    }
    // Only the unfinished tail stays: "A\0BC" dispatches "A" and keeps "BC" for the next read.
    buffer.erase(0, start);
  }
  {
    std::lock_guard lock(mu_);
    // ended_ is set under mu_, so call() and send() either see it or are woken by the notify.
    ended_ = true;
    settled_.notify_all();
  }
  if (onEnd_) onEnd_();
}

}  // namespace app
