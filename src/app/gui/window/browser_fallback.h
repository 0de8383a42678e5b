#pragma once
// The fallback when no window of the kit can be made: the page in an app
// window of an installed browser, else in the desktop's default browser.
#include <string>
#include <vector>

namespace app {

// Starts the first of microsoft-edge, google-chrome and chromium on PATH that
// starts, as an app window on the `browser` profile in the data folder;
// without one, xdg-open. Does not wait: the child is collected when it ends.
void openBrowserWindow(const std::string& address);

// The browser's arguments (after the program name) for an app window; a
// browser running as root also runs without its sandbox.
std::vector<std::string> browserWindowArgs(const std::string& address, const std::string& profileDir, bool asRoot);

}  // namespace app
