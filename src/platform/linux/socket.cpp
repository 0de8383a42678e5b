/*
 * IPv4 TCP sockets with optional deadlines. Connect starts a non-blocking connect, waits with poll
 * until the socket is writable, reads SO_ERROR, then switches back to blocking. Sends and receives
 * use MSG_DONTWAIT only where a deadline applies and wait with WaitReady, so one descriptor serves
 * callers both with and without deadlines. Listener binds, listens and records the port actually
 * bound.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace platform {

// Every time-out below wraps this single value.
const util::Error ErrTimeout = util::Error::Fixed("i/o timeout");

namespace {

using Clock = std::chrono::steady_clock;

util::Error SysError(const char* op) { return util::Errorf("{}: {}", op, strerror(errno)); }

// Milliseconds left until the deadline for poll(): -1 waits for ever.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  // Rounding up means 0.4 ms left polls for 1 ms instead of returning at once before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until the descriptor is ready for the events; false on time-out.
util::Result<bool> WaitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline));
    // A signal interrupting poll restarts it with the timeout recomputed from the deadline, so
    // retries never stretch the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {false, SysError("poll")};
    // poll returns 0 only on time-out. n > 0 also covers error or hang-up states, which the next
    // send or recv then reports.
    return {n > 0, {}};
  }
}

bool ParseHostPort(const std::string& hostPort, sockaddr_in& addr) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPort.substr(0, colon);
  int port = atoi(hostPort.c_str() + colon + 1);
  // atoi yields 0 for a missing or non-numeric port, and this range check refuses it.
  if (port <= 0 || port > 65535) return false;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

util::Result<Socket> Socket::Connect(const std::string& hostPort, std::chrono::milliseconds timeout) {
  sockaddr_in addr;
  if (!ParseHostPort(hostPort, addr)) return {Socket(), util::Errorf("dial {}: bad address", hostPort)};
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.IsOpen()) return {Socket(), SysError("socket")};
  if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {Socket(), util::Errorf("dial {}: {}", hostPort, strerror(errno))};
    auto ready = WaitReady(s.fd_, POLLOUT, Clock::now() + timeout);
    if (ready.err) return {Socket(), ready.err};
    if (!ready.value) return {Socket(), util::Wrapf(ErrTimeout, "dial {}: i/o timeout", hostPort)};
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return {Socket(), util::Errorf("dial {}: {}", hostPort, strerror(soErr))};
  }
  // Back to blocking: deadlines are kept with poll() and MSG_DONTWAIT.
  ::fcntl(s.fd_, F_SETFL, ::fcntl(s.fd_, F_GETFL) & ~O_NONBLOCK);
  return {std::move(s), {}};
}

util::Error Socket::SendAll(std::span<const uint8_t> data, Deadline deadline) const {
  const std::span<const uint8_t> pieces[] = {data};
  return SendAllGathered(pieces, deadline);
}

util::Error Socket::SendAllGathered(std::span<const std::span<const uint8_t>> pieces, Deadline deadline) const {
  constexpr size_t kMaxIov = 16;
  size_t piece = 0, offset = 0;  // the first byte not sent yet
  for (;;) {
    // Steps over pieces already sent, empty ones included, so each round starts at the first
    // unsent byte.
    while (piece < pieces.size() && offset == pieces[piece].size()) {
      ++piece;
      offset = 0;
    }
    if (piece == pieces.size()) return {};
    iovec iov[kMaxIov];
    size_t count = 0;
    // At most 16 non-empty pieces go into one call; the rest follow in later rounds.
    for (size_t i = piece; i < pieces.size() && count < kMaxIov; ++i) {
      auto rest = pieces[i].subspan(i == piece ? offset : 0);
      if (!rest.empty()) iov[count++] = {const_cast<uint8_t*>(rest.data()), rest.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT makes a full
    // buffer return EAGAIN, so the deadline is kept by poll.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // Moves the cursor over n bytes across pieces. With pieces of 3 and 5 bytes and n = 4, the
      // first piece is finished and offset becomes 1 in the second.
      for (auto left = static_cast<size_t>(n); left > 0;) {
        size_t step = std::min(left, pieces[piece].size() - offset);
        offset += step;
        left -= step;
        if (offset == pieces[piece].size()) {
          ++piece;
          offset = 0;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = WaitReady(fd_, POLLOUT, deadline);
      if (ready.err) return ready.err;
      if (!ready.value) return util::Wrapf(ErrTimeout, "write: i/o timeout");
      continue;
    }
    return SysError("write");
  }
}

util::Result<size_t> Socket::Receive(void* buf, size_t n, Deadline deadline) const {
  for (;;) {
    // With a deadline, waits for readability first and then reads without blocking. A wake-up that
    // still gives EAGAIN loops back to wait again.
    if (deadline) {
      auto ready = WaitReady(fd_, POLLIN, deadline);
      if (ready.err) return {0, ready.err};
      if (!ready.value) return {0, util::Wrapf(ErrTimeout, "read: i/o timeout")};
    }
    // Without a deadline, recv blocks until data arrives, the stream ends or another thread calls
    // Shutdown.
    ssize_t got = ::recv(fd_, buf, n, deadline ? MSG_DONTWAIT : 0);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    return {0, SysError("read")};
  }
}

void Socket::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::ShutdownSend() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

util::Error Socket::SetNoDelay() const {
  int one = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return SysError("setsockopt");
  return {};
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

util::Result<Listener> Listener::Listen(const std::string& host, int port) {
  std::string where = host + ":" + std::to_string(port);
  sockaddr_in addr;
  // The host is checked through ParseHostPort with port 1 because its range check would refuse 0.
  // The real port, possibly 0, is set afterwards.
  if (!ParseHostPort(host + ":1", addr)) return {Listener(), util::Errorf("listen tcp {}: bad address", where)};
  addr.sin_port = htons(static_cast<uint16_t>(port));
  Listener l;
  l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd_ < 0) return {Listener(), SysError("socket")};
  int one = 1;
  ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_, 128) != 0)
    return {Listener(), util::Errorf("listen tcp {}: {}", where, strerror(errno))};
  socklen_t len = sizeof addr;
  ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port_ = ntohs(addr.sin_port);
  return {std::move(l), {}};
}

util::Result<Socket> Listener::Accept() const {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return {Socket(fd), {}};
    // EINTR and connections aborted before acceptance are retried. Any other failure, such as the
    // one after Shutdown, is returned.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return {Socket(), SysError("accept")};
  }
}

void Listener::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
