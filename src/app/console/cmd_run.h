#pragma once
// The console capture: a sink with a raw H.264 file and a WAV file, ffplay
// players and the streaming relay, one capture through either USB back end,
// and the once-only finish step on every way out.
//
// Threads: cmdRun runs on the main thread. The Ctrl+C watcher (started
// before anything else of the run), the video player's watcher and the
// statistics loop run beside it, detached, for the life of the process; the
// writers' threads belong to their writers. finishRun may be called from any
// of them.
#include <chrono>
#include <string>

namespace app {

struct ConsoleTimings {
  std::chrono::milliseconds forceExitAfter{7000};  // after the first Ctrl+C, the process ends anyway
  std::chrono::milliseconds audioWriterWait{5000};  // the finish step waits this long for the WAV writer's thread
};

// Runs one capture until Ctrl+C (or a termination request), the video window
// closes or the capture ends by itself; an empty video path means no files.
// Returns the exit status: 1 when the capture ended with an error before a
// single video frame arrived, or when a file did not get all that was sent to
// it: it could not be created or written, or it was still waiting to be opened
// (a FIFO without a reader) or written when the run finished (then no
// "Recording saved" line), else 0. Ends the process itself on a fatal
// failure or a forced exit. However it ends, its players and relay end too.
int cmdRun(bool live, bool obs, const std::string& videoPath, const std::string& audioPath,
            ConsoleTimings timings = {});

// The run's finish step: nothing until cmdRun installs it, then it runs once,
// whichever thread calls it first; later callers wait for it to end.
void finishRun();

}  // namespace app
