#pragma once
// Stand-ins for the tools that driver setup runs, recording how they were called.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/media_recording.h"
#include "support/temp_dir.h"

namespace driverstest {

namespace fs = std::filesystem;

// An executable shell script that appends its arguments, one call per line,
// to `log`, prints `output` and exits with `status`.
inline void WriteRecorder(const fs::path& script, const fs::path& log, const std::string& output = "",
                          int status = 0) {
  testsupport::WriteFile(script, fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nprintf '%s' '{}'\nexit {}\n",
                                             log.string(), output, status));
  fs::permissions(script, fs::perms(0755));
}

// True when the captured log holds the text.
inline bool Has(const testsupport::LogCapture& log, const std::string& text) { return log.Count(text) > 0; }

}  // namespace driverstest
