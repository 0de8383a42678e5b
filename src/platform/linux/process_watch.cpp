/*
 * Blocks until the child exits and retries on EINTR. WNOWAIT leaves it unreaped, so its pid stays
 * reserved.
 */
#include "platform/process_watch.h"

#include <errno.h>
#include <sys/wait.h>

namespace platform {

void WaitForExitKeepingIt(int pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
