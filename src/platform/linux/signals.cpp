#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {
namespace {

int pipeFds[2] = {-1, -1};
// One interrupt waits in the pipe at most; those that come meanwhile are dropped.
std::atomic<bool> waiting{false};

void OnInterrupt(int) {
  if (waiting.exchange(true)) return;
  int saved = errno;
  char c = 1;
  ssize_t ignored = write(pipeFds[1], &c, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void CatchInterrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
  });
}

void CatchTerminations() {
  CatchInterrupts();
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipeFds[0] < 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
  });
}

bool WaitForInterrupt(std::chrono::milliseconds timeout) {
  if (pipeFds[0] < 0) {
    // Not catching (the pipe could not be made): nothing can come, but the
    // caller still gets its wait instead of a loop that spins.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char c;
    if (read(pipeFds[0], &c, 1) == 1) {
      waiting = false;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{pipeFds[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

void WaitForInterrupt() {
  while (!WaitForInterrupt(std::chrono::hours(24))) {
  }
}

}  // namespace platform
