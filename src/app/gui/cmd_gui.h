#pragma once
// The windowed application: start-up, the one copy that serves
// 127.0.0.1:8765, the watchdog, and the quit sequence.
//
// Threads: the main thread starts everything, then only waits on the quit
// channel and runs the quit sequence. The server, the statistics loop, the
// supervisor, the interrupt forwarder and the watchdog run for the life of
// the process.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/feed/http_server.h"
#include "app/feed/hub.h"
#include "util/error.h"

namespace app {

struct GuiStartTimings {
  // Each request to an earlier copy.
  std::chrono::milliseconds probe{1500};
  // Waiting for the earlier copy to let the address go: tries × pause.
  int quitTries = 40;
  int listenTries = 20;
  std::chrono::milliseconds listenPause{250};
  // The watchdog's period and how long the last page must have been gone.
  std::chrono::milliseconds watchdogPeriod{2000};
  std::chrono::milliseconds watchdogIdle{8000};
  // At quit: the forced exit after the recording was finished, and the wait
  // for the capture.
  std::chrono::milliseconds forcedExit{8000};
  std::chrono::milliseconds captureStop{6000};
};

// The server's address.
std::string serverAddress();

// Runs the windowed application; `args` are the arguments after the program
// path. Never returns: every path ends the process.
[[noreturn]] void cmdGUI(const std::vector<std::string>& args);

// The single-instance rule once listening failed with `listenErr`: ends the
// process (status 0 when an earlier copy of this version was asked to show
// its window, 1 when the address stays taken) or returns with the server
// listening.
void takeOverAddress(HttpServer& server, const util::Error& listenErr, const GuiStartTimings& t,
                     const std::function<void()>& killOthers);

// True when the watchdog should quit: a page has been connected, none is
// now, and the last one left more than `idle` ago.
bool pagesGone(const hub::Presence& p, std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle);

}  // namespace app
