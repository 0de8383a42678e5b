#pragma once
// Where the program's files live. None of these fails: each falls back to a
// simpler place when the preferred one is not available.
#include <string>

#include "platform/child_process.h"

namespace app {

// The folder of the running executable, or "." when its path is unknown.
std::string exeDirectory();
// The data folder (settings, log, browser profiles), created on every call.
std::string dataDir();
// The per-user output folder of a kind ("Videos" or "Pictures"), created.
std::string userSubdir(const std::string& kind);
// The recordings folder.
std::string mediaDir();
// The screenshots folder.
std::string shotDir();
// Prepares a background child: no terminal signals, no input.
void hideWindow(platform::ChildSpec& spec);

}  // namespace app
