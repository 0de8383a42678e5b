#pragma once
// A small WebSocket and HTTP client for the live-feed tests: raw requests,
// masked frames out, frames in, over a real loopback connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "support/wait_until.h"

namespace livetest {

using namespace std::chrono_literals;

inline std::vector<uint8_t> ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

// The header a client writes before a payload of n bytes.
inline std::vector<uint8_t> FrameHeader(uint8_t opcode, uint64_t n, bool masked, bool fin = true) {
  std::vector<uint8_t> h{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
  uint8_t mask = masked ? 0x80 : 0;
  if (n < 126) {
    h.push_back(static_cast<uint8_t>(mask | n));
  } else if (n < 65536) {
    h.push_back(mask | 126);
    h.push_back(static_cast<uint8_t>(n >> 8));
    h.push_back(static_cast<uint8_t>(n));
  } else {
    h.push_back(mask | 127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  return h;
}

inline std::vector<uint8_t> ClientFrame(uint8_t opcode, const std::vector<uint8_t>& payload, bool masked = true) {
  auto f = FrameHeader(opcode, payload.size(), masked);
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.insert(f.end(), key, key + 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return f;
}

struct Frame {
  uint8_t first = 0;  // FIN and opcode
  std::vector<uint8_t> payload;
  uint8_t opcode() const { return first & 0x0F; }
  std::string text() const { return {payload.begin(), payload.end()}; }
};

class Client {
 public:
  explicit Client(int port) {
    auto c = platform::Socket::Connect("127.0.0.1:" + std::to_string(port), testsupport::kWaitLimit);
    sock_ = std::move(c.value);
  }
  bool connected() const { return sock_.IsOpen(); }
  platform::Socket& socket() { return sock_; }

  bool Send(const std::vector<uint8_t>& data) { return !sock_.SendAll(data, Deadline(testsupport::kWaitLimit)); }
  bool Send(const std::string& data) { return Send(ToBytes(data)); }

  // Reads up to and including the blank line of an HTTP answer.
  std::string ReadHead(std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    auto until = Deadline(timeout);
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!Fill(until)) return {};
    }
  }

  // Reads the rest of the connection until the server ends it.
  std::string ReadToEnd(std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    auto until = Deadline(timeout);
    while (Fill(until)) {
    }
    return std::exchange(buf_, {});
  }

  // The next n bytes as they came, or fewer when the connection ended or the
  // time ran out.
  std::string ReadBytes(size_t n, std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    (void)Need(n, Deadline(timeout));
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // Sends a request and returns the whole answer (head and body).
  std::string Exchange(const std::string& request) {
    Send(request);
    return ReadToEnd();
  }

  // The upgrade request for path, with the given extra header lines.
  bool Upgrade(int port, const std::string& path = "/ws", const std::string& extra = "",
               const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n");
    return ReadHead().rfind("HTTP/1.1 101 ", 0) == 0;
  }

  // The next frame, or nothing when the connection ended or the time ran out.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    auto until = Deadline(timeout);
    if (!Need(2, until)) return std::nullopt;
    Frame f;
    f.first = Byte(0);
    uint64_t n = Byte(1) & 0x7F;
    size_t at = 2;
    if (n == 126) {
      if (!Need(4, until)) return std::nullopt;
      n = (uint64_t{Byte(2)} << 8) | Byte(3);
      at = 4;
    } else if (n == 127) {
      if (!Need(10, until)) return std::nullopt;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | Byte(2 + i);
      at = 10;
    }
    if (!Need(at + n, until)) return std::nullopt;
    f.payload.assign(buf_.begin() + static_cast<long>(at), buf_.begin() + static_cast<long>(at + n));
    buf_.erase(0, at + n);
    return f;
  }

  // True when the server ends the connection within the time.
  bool EndsWithin(std::chrono::milliseconds timeout) {
    auto until = Deadline(timeout);
    char tmp[65536];
    for (;;) {
      auto got = sock_.Receive(tmp, sizeof tmp, until);
      if (got.err) return !got.err.Is(platform::ErrTimeout);
      if (got.value == 0) return true;
    }
  }

 private:
  static platform::Deadline Deadline(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
  uint8_t Byte(size_t i) const { return static_cast<uint8_t>(buf_[i]); }
  bool Fill(const platform::Deadline& until) {
    char tmp[65536];
    auto got = sock_.Receive(tmp, sizeof tmp, until);
    if (got.err || got.value == 0) return false;
    buf_.append(tmp, got.value);
    return true;
  }
  bool Need(size_t n, const platform::Deadline& until) {
    while (buf_.size() < n)
      if (!Fill(until)) return false;
    return true;
  }

  platform::Socket sock_;
  std::string buf_;
};

}  // namespace livetest
