/*
 * Linux versions of the process helpers: the executable path from /proc, environment access, a
 * session-leader check for the console, and exit without static destructors.
 */
#include "platform/process_info.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>

namespace platform {

std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no NUL and returns the byte count, so the string is built from n. Both 0 and
  // -1 give nullopt.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string Getenv(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool AloneOnConsole() { return isatty(STDIN_FILENO) && getsid(0) == getpid(); }

void AttachParentConsole() {}

void ExitNow(int status) {
  // _exit neither flushes stdio buffers nor runs atexit handlers, so every open output stream is
  // flushed by hand first.
  fflush(nullptr);
  _exit(status);
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform

namespace platform {
void ProgrammingError(const std::string& message) {
  std::string line = message + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  ExitNow(1);
}
}  // namespace platform

namespace platform {
void Setenv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void Unsetenv(const std::string& name) { unsetenv(name.c_str()); }
}  // namespace platform
