#pragma once
// Replacing a whole file so that nobody ever sees it half written.
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

// Writes `data` to a new file beside `path`, flushes it to the disk and renames
// it over `path`: a reader, or a crash at any moment, finds either the old
// content or the new one whole. The temporary file is removed on failure.
util::Error ReplaceFileContent(const std::string& path, std::string_view data);

// The same for a system file whose permission bits must be exactly `mode`
// whatever the umask: the temporary file is created with them, so it is never
// open to others even for a moment.
util::Error ReplaceFileContent(const std::string& path, std::string_view data, unsigned mode);

}  // namespace platform
