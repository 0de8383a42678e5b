#pragma once
// The server side of the WebSocket subset that the pages use: the upgrade
// handshake, unfragmented frames out, frames in with a size limit, ping and
// close. Built on a connection taken over from the local HTTP server.
//
// Threads: read runs on the page's reading thread (one reader at a time);
// write on the page's writer thread and, for pongs, on the reader: wmu_
// serialises them. close may come from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/feed/http_server.h"
#include "platform/socket.h"
#include "util/bytes.h"
#include "util/error.h"

namespace app {

namespace wsOp {
constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
}

// The largest payload an incoming frame may announce.
constexpr uint64_t kMaxFramePayload = 1048576;

extern const util::Error ErrWsForbidden;     // Host or Origin breaks the access rule
extern const util::Error ErrNotWebSocket;    // "not a websocket request"
extern const util::Error ErrMessageTooLarge; // "message too large"
extern const util::Error ErrWsClosed;        // the page sent a close frame

// Base64 of SHA-1 of the key and the protocol's fixed GUID.
std::string wsAcceptKey(std::string_view key);

class wsConn {
 public:
  wsConn(std::shared_ptr<platform::Socket> c, std::string buffered, std::chrono::milliseconds writeDeadline);
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  // One unfragmented, unmasked frame; fails when the page does not take it
  // before the write deadline. A write that fails ends the connection, so no
  // frame ever follows one cut short.
  util::Error write(uint8_t opcode, std::span<const uint8_t> payload);

  struct Message {
    uint8_t opcode = 0;
    util::Bytes payload;
  };
  // The next text or binary message; answers pings and skips other frames.
  // ErrWsClosed after a close frame; the write error when a pong fails. One
  // reader at a time.
  util::Result<Message> read();

  // Shuts the connection down: a blocked read or write returns at once. The
  // descriptor is released when the last owner of the socket lets it go.
  void close();

 private:
  util::Error readFull(uint8_t* out, size_t n);

  std::shared_ptr<platform::Socket> c_;
  std::vector<uint8_t> br_;  // bytes read ahead, starting with what the HTTP server had read
  size_t brPos_ = 0;
  std::mutex wmu_;  // serialises frame writes
  const std::chrono::milliseconds writeDeadline_;
};

// Checks the request, takes the connection over and answers 101. Errors:
// ErrWsForbidden, ErrNotWebSocket, "hijack unsupported", or the write error.
util::Result<std::shared_ptr<wsConn>> wsUpgrade(HttpResponse& w, const HttpRequest& r,
                                                 std::chrono::milliseconds writeDeadline);

}  // namespace app
