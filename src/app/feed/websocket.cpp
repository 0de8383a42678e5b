/*
 * Serves the WebSocket side of a page connection. wsUpgrade checks the request, takes the socket
 * from the HTTP server, answers 101 with the key from wsAcceptKey and wraps the socket in a
 * wsConn. The wsConn sends each frame whole under wmu_. It parses incoming frames through
 * readFull, which first drains the bytes the HTTP server had read ahead, then refills in 64 KiB
 * blocks. read loops over frames, returning only text and binary ones and answering pings itself.
 */
#include "app/feed/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace app {

const util::Error ErrWsForbidden = util::Error::Fixed("forbidden");
const util::Error ErrNotWebSocket = util::Error::Fixed("not a websocket request");
const util::Error ErrMessageTooLarge = util::Error::Fixed("message too large");
const util::Error ErrWsClosed = util::Error::Fixed("EOF");

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadAhead = 65536;

}  // namespace

std::string wsAcceptKey(std::string_view key) {
  std::string input(key);
  input += kGuid;
  // The 20-byte digest encodes to 4 * 7 = 28 Base64 characters. EVP_EncodeBlock also writes a
  // terminating zero, hence the + 1, and returns 28, which leaves the zero out of the string.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// br_ starts as the bytes the HTTP server read past the request, with brPos_ at 0, so a frame sent
// right behind the handshake is not lost.
wsConn::wsConn(std::shared_ptr<platform::Socket> c, std::string buffered, std::chrono::milliseconds writeDeadline)
    : c_(std::move(c)), br_(buffered.begin(), buffered.end()), writeDeadline_(writeDeadline) {}

util::Error wsConn::write(uint8_t opcode, std::span<const uint8_t> payload) {
  uint8_t header[10];
  size_t hlen = 2;
  // 0x80 is the final-fragment bit. Frames from the server carry no mask, so the mask bit in
  // header[1] stays clear.
  header[0] = static_cast<uint8_t>(0x80 | opcode);
  uint64_t n = payload.size();
  if (n < 126) {
    header[1] = static_cast<uint8_t>(n);
  } else if (n < 65536) {
    header[1] = 126;
    header[2] = static_cast<uint8_t>(n >> 8);
    header[3] = static_cast<uint8_t>(n);
    hlen = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    hlen = 10;
  }
  // Header and payload leave together: the page is woken once per frame.
  const std::span<const uint8_t> pieces[] = {{header, hlen}, payload};
  // The lock keeps a pong from the reader from landing inside a frame of the writer.
  std::lock_guard lock(wmu_);
  auto err = c_->SendAllGathered(pieces, std::chrono::steady_clock::now() + writeDeadline_);
  // Part of the frame may have left: any frame after it would be read from
  // the middle of this one, so the connection ends here and nothing follows.
  if (err) c_->Shutdown();
  return err;
}

util::Error wsConn::readFull(uint8_t* out, size_t n) {
  while (n > 0) {
    if (brPos_ < br_.size()) {
      size_t take = std::min(n, br_.size() - brPos_);
      std::memcpy(out, br_.data() + brPos_, take);
      brPos_ += take;
      out += take;
      n -= take;
      continue;
    }
    // Reached only when the read-ahead is used up, so these bytes come after anything buffered.
    if (n >= kReadAhead) {  // a large payload goes straight to its buffer
      auto got = c_->Receive(out, n);
      if (got.err) return got.err;
      if (got.value == 0) return ErrWsClosed;
      out += got.value;
      n -= got.value;
      continue;
    }
    br_.resize(kReadAhead);
    brPos_ = 0;
    auto got = c_->Receive(br_.data(), br_.size());
    // On an error the buffer is emptied, so a later call never takes the bytes of a failed
    // receive.
    br_.resize(got.err ? 0 : got.value);
    if (got.err) return got.err;
    if (got.value == 0) return ErrWsClosed;
  }
  return {};
}

util::Result<wsConn::Message> wsConn::read() {
  for (;;) {
    uint8_t h[2];
    if (auto err = readFull(h, 2)) return {{}, err};
    uint64_t n = h[1] & 0x7F;
    if (n == 126) {
      uint8_t ext[2];
      if (auto err = readFull(ext, 2)) return {{}, err};
      n = (uint64_t{ext[0]} << 8) | ext[1];
    } else if (n == 127) {
      uint8_t ext[8];
      if (auto err = readFull(ext, 8)) return {{}, err};
      n = 0;
      for (uint8_t b : ext) n = (n << 8) | b;
    }
    // Checked before the payload is allocated, so an announced length above 1 MiB costs no memory.
    if (n > kMaxFramePayload) return {{}, ErrMessageTooLarge};
    // Unmasked frames are accepted as well; the key then stays zero and the XOR below is skipped.
    bool masked = (h[1] & 0x80) != 0;
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      if (auto err = readFull(key, 4)) return {{}, err};
    }
    std::vector<uint8_t> payload(static_cast<size_t>(n));
    if (auto err = readFull(payload.data(), payload.size())) return {{}, err};
    if (masked)
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];

    // Only the low four bits are read. Continuation, pong and unknown opcodes reach the default
    // case and are dropped, and the loop reads the next frame.
    uint8_t opcode = h[0] & 0x0F;
    switch (opcode) {
      case wsOp::kText:
      case wsOp::kBinary:
        return {{opcode, util::Bytes(std::move(payload))}, {}};
      case wsOp::kClose:
        return {{}, ErrWsClosed};
      case wsOp::kPing:
        // The pong echoes the ping's payload; a failed pong ends read with its error.
        if (auto err = write(wsOp::kPong, payload)) return {{}, err};
        break;
      default:
        break;
    }
  }
}

void wsConn::close() { c_->Shutdown(); }

util::Result<std::shared_ptr<wsConn>> wsUpgrade(HttpResponse& w, const HttpRequest& r,
                                                 std::chrono::milliseconds writeDeadline) {
  // The checks come before Hijack, since once the socket is taken the HTTP server no longer
  // answers for the request.
  if (!accessAllowed(r)) return {nullptr, ErrWsForbidden};
  if (!equalFold(r.Header("Upgrade"), "websocket")) return {nullptr, ErrNotWebSocket};
  std::string accept = wsAcceptKey(r.Header("Sec-WebSocket-Key"));
  auto taken = w.Hijack();
  if (taken.err) return {nullptr, taken.err};
  auto& socket = taken.value.socket;
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  auto err = socket->SendAll({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()},
                             std::chrono::steady_clock::now() + writeDeadline);
  // After the hijack nobody else closes the socket, so a failed 101 shuts it down here.
  if (err) {
    socket->Shutdown();
    return {nullptr, err};
  }
  // Without no-delay small frames only leave later; the feed still works.
  (void)socket->SetNoDelay();
  // The bytes the server had already read go on to the wsConn, where read takes them first.
  return {std::make_shared<wsConn>(socket, std::move(taken.value.buffered), writeDeadline), {}};
}

}  // namespace app
