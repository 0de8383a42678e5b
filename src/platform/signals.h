#pragma once
// The console interrupt (Ctrl+C) as events to wait for, instead of the
// process ending on it.
#include <chrono>

namespace platform {

// From the first call on, Ctrl+C no longer ends the process: each one is
// queued for WaitForInterrupt (one waiting at most; more are dropped).
void CatchInterrupts();

// Also queues the termination request (SIGTERM) as an interrupt, so a
// service manager's stop ends the program through the same path.
void CatchTerminations();

// Waits for the next interrupt, or until the time is up: true when one came.
bool WaitForInterrupt(std::chrono::milliseconds timeout);
// Waits without a limit.
void WaitForInterrupt();

}  // namespace platform
