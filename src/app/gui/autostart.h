#pragma once
// Start at sign-in: the desktop's autostart entry for this program. Keeps no
// state; any thread.
#include <string>

namespace app {

// $XDG_CONFIG_HOME/autostart/corvane.desktop, else ~/.config/autostart/corvane.desktop.
std::string autostartPath();

// The Exec line's value for the executable: the path quoted and escaped for
// a desktop entry, then " --minimized".
std::string autostartExec(const std::string& exePath);

// Writes (atomically) or removes the entry; failures are logged as
// "startup: ..." and otherwise ignored. Removing an entry that does not
// exist succeeds.
void setRunAtStartup(bool on);

}  // namespace app
