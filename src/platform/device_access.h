#pragma once
// Whether this process may use a device file.
#include <string>

namespace platform {

// True when the process runs with the superuser's rights (every device
// opens). The same function as desktop.h's, defined once with it.
bool RunningAsRoot();

// True when this process may open the file for reading and writing.
bool CanReadWrite(const std::string& path);

}  // namespace platform
