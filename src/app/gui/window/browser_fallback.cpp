/*
 * Opens the page outside the kit. Each listed browser found on PATH is tried in turn with
 * app-window arguments and a profile in the data folder, moving to the next when one fails to
 * start. When none starts, the address is handed to xdg-open. Children get stdin from null and are
 * reaped in the background, so nothing waits for them.
 */
#include "app/gui/window/browser_fallback.h"

#include <filesystem>

#include "app/common/folders.h"
#include "platform/child_process.h"
#include "platform/device_access.h"
#include "xlog/xlog.h"

namespace app {

std::vector<std::string> browserWindowArgs(const std::string& address, const std::string& profileDir, bool asRoot) {
  std::vector<std::string> args = {"--app=" + address,
                                   "--user-data-dir=" + profileDir,
                                   "--window-size=520,860",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--no-first-run",
                                   "--disable-features=Translate"};
  // Chromium refuses to start as root inside its sandbox.
  if (asRoot) args.push_back("--no-sandbox");
  return args;
}

namespace {

// Started and left to run; its end is collected in the background.
util::Error startDetached(const std::string& program, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdinMode = platform::ChildSpec::Stream::Null;
  auto started = platform::ChildProcess::Start(spec);
  if (started.err) return started.err;
  platform::ReapInBackground(std::move(started.value));
  return {};
}

}  // namespace

void openBrowserWindow(const std::string& address) {
  const std::string profile = (std::filesystem::path(dataDir()) / "browser").string();
  // The order is the order of preference. A browser not on PATH is skipped; one that fails to
  // start is logged, and the next one is tried.
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium"}) {
    std::string path = platform::LookPath(name);
    if (path.empty()) continue;
    auto err = startDetached(path, browserWindowArgs(address, profile, platform::RunningAsRoot()));
    if (!err) return;
    xlog::Warnf("{}: {}", name, err);
  }
  // Reached only when no browser started; a failure here is only logged.
  if (auto err = startDetached("xdg-open", {address})) xlog::Warnf("xdg-open: {}", err);
}

}  // namespace app
