/*
 * Both answers use the effective user id rather than the real one.
 */
#include "platform/device_access.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool RunningAsRoot() { return geteuid() == 0; }

bool CanReadWrite(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

}  // namespace platform
