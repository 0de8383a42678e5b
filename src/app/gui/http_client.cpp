/*
 * Sends one bodiless HTTP/1.1 request with Connection: close over a platform socket. It reads the
 * reply until the Content-Length, capped at bodyLimit, is met or the peer closes. A single
 * deadline, taken at the start, bounds the send and every receive. headerValue finds a header in
 * the reply head without regard to case.
 */
#include "app/gui/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/socket.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// The value of a header in the head, or empty.
std::string headerValue(const std::string& head, const std::string& lowerName) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Anchoring on "\r\n" keeps the status line from matching and stops "length" from matching
  // inside "content-length". Offsets in lower equal those in head because tolower maps byte for
  // byte.
  auto at = lower.find("\r\n" + lowerName + ":");
  if (at == std::string::npos) return "";
  // Skips the "\r\n", the name and the colon: for "content-length" the offset moves 17 bytes.
  at += 3 + lowerName.size();
  auto end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

}  // namespace

util::Result<httpReply> httpExchange(const std::string& hostPort, const std::string& method, const std::string& path,
                                     std::chrono::milliseconds timeout, size_t bodyLimit) {
  auto deadline = Clock::now() + timeout;
  auto conn = platform::Socket::Connect(hostPort, timeout);
  if (conn.err) return {{}, conn.err};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + hostPort +
                    "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (auto err = conn.value.SendAll({reinterpret_cast<const uint8_t*>(req.data()), req.size()}, deadline))
    return {{}, err};

  std::string in;
  size_t headEnd = std::string::npos;
  // Stays npos until the blank line arrives, so the loop keeps reading until the head is complete.
  size_t want = std::string::npos;  // head and body bytes to read
  char chunk[4096];
  while (in.size() < want) {
    auto got = conn.value.Receive(chunk, sizeof chunk, deadline);
    if (got.err) return {{}, got.err};
    if (got.value == 0) break;
    in.append(chunk, got.value);
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      // The head is passed with its final "\r\n" so that the last header also ends in one.
      std::string length = headerValue(in.substr(0, headEnd + 2), "content-length");
      // A missing length reads up to bodyLimit or until close; a non-numeric one parses as 0.
      // Example: blank line at 100 and Content-Length 10 give want 114.
      size_t body = length.empty() ? bodyLimit : std::min<size_t>(std::strtoull(length.c_str(), nullptr, 10), bodyLimit);
      want = headEnd + 4 + body;
    }
  }
  if (headEnd == std::string::npos || in.compare(0, 5, "HTTP/") != 0)
    return {{}, util::Errorf("{} {}: no HTTP reply", method, path)};
  auto blank = in.find(' ');
  httpReply r;
  r.status = std::atoi(in.c_str() + blank + 1);
  // The last chunk may overrun want, so the body is cut to it; an early close leaves it shorter.
  r.body = in.substr(headEnd + 4, std::min(want, in.size()) - headEnd - 4);
  return {r, {}};
}

}  // namespace app
