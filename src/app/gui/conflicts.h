#pragma once
// Other programs that are known to seize an iPhone's USB connection or to
// install a competing driver, named so that the user knows what to close.
// Keeps no state; any thread.
#include <string>
#include <vector>

namespace app {

// The suffix of a program found installed rather than running.
extern const char* const kInstalledSuffix;

// Display names for the running processes of this user and the installed
// programs, in the order found, each once.
std::vector<std::string> conflictingApps();
// The same over given executable names and installed programs.
std::vector<std::string> conflictingAppsAmong(const std::vector<std::string>& processNames,
                                              const std::vector<std::string>& installed);
// Installed programs that conflict; there are none to look for on this platform.
std::vector<std::string> installedConflicts();

}  // namespace app
