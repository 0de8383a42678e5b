#pragma once
// Facts about the running process and its exit.
#include <optional>
#include <string>

namespace platform {

// Full path of the running executable; empty when the platform cannot tell.
std::optional<std::string> ExecutablePath();

// The value of an environment variable; empty when unset.
std::string Getenv(const std::string& name);

// True when this process is alone on its console: it leads the terminal
// session it runs in (started straight into a terminal window, not from a shell).
bool AloneOnConsole();

// The work the console attach does on platforms that need it; the standard
// streams already reach the parent's terminal here, so nothing happens.
void AttachParentConsole();

// Ends the process at once with the status, after flushing standard output.
// Static destructors do not run: other threads may still be using them.
[[noreturn]] void ExitNow(int status);

// Broken pipes and sockets are reported as write errors, not as a signal.
void IgnoreBrokenPipes();

}  // namespace platform

namespace platform {
// A fault that no outside input can reach: the message goes to standard error
// and the process ends with status 1, without any exit hook.
[[noreturn]] void ProgrammingError(const std::string& message);
}  // namespace platform

namespace platform {
// Changes the process environment (start-up and tests only: not thread-safe).
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);
}  // namespace platform
