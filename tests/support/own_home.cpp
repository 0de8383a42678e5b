#include "support/own_home.h"

#include "platform/process_info.h"

namespace testsupport {

namespace {

// The home that a test program made, as its children inherit it.
constexpr const char* kMade = "CORVANE_TEST_HOME";

}  // namespace

OwnHome::OwnHome() {
  const std::string home = platform::Getenv("HOME");
  if (!home.empty() && platform::Getenv(kMade) == home) return;
  dir_.emplace();
  platform::Setenv("HOME", dir_->str());
  platform::Setenv(kMade, dir_->str());
  for (const char* folder : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "LOCALAPPDATA"})
    platform::Unsetenv(folder);
}

}  // namespace testsupport
