#pragma once
// TCP sockets over IPv4 for the local server, the live feed and the relay.
// A socket is owned by one object; other threads may Shutdown it (which wakes
// any blocked receive or send) but only the owner's destructor closes it, so a
// descriptor is never released while another thread still uses it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"

namespace platform {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A receive or send that reached its deadline.
extern const util::Error ErrTimeout;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  // Connects to "host:port" (IPv4 address), giving up after the timeout.
  static util::Result<Socket> Connect(const std::string& hostPort, std::chrono::milliseconds timeout);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends every byte, or fails at the deadline (ErrTimeout) or on an error.
  util::Error SendAll(std::span<const uint8_t> data, Deadline deadline = std::nullopt) const;
  // The same for several pieces sent as one stream: one system call where the
  // socket buffer has room, so a peer sees them arrive together.
  util::Error SendAllGathered(std::span<const std::span<const uint8_t>> pieces,
                              Deadline deadline = std::nullopt) const;
  // Receives up to n bytes; 0 means the peer ended the stream.
  util::Result<size_t> Receive(void* buf, size_t n, Deadline deadline = std::nullopt) const;

  // Ends both directions: blocked receives and sends return at once.
  void Shutdown() const;
  // Ends the sending direction only: the peer reads the end of the stream.
  void ShutdownSend() const;
  util::Error SetNoDelay() const;
  void Close();

 private:
  int fd_ = -1;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  // Listens on an IPv4 address; port 0 takes a free port (see Port()).
  static util::Result<Listener> Listen(const std::string& host, int port);

  int Port() const { return port_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Waits for the next connection; fails once Shutdown was called.
  util::Result<Socket> Accept() const;
  // Wakes a blocked Accept for good.
  void Shutdown() const;
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace platform
