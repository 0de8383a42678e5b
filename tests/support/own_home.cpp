#include "support/own_home.h"

#include "platform/process_info.h"

namespace testsupport {

OwnHome::OwnHome() {
  platform::Setenv("HOME", dir_.str());
  for (const char* folder : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "LOCALAPPDATA"})
    platform::Unsetenv(folder);
}

}  // namespace testsupport
