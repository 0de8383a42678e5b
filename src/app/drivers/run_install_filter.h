#pragma once
// Running the install-filter program that lies next to this one.
//
// Threads: the caller's thread waits; two threads of the call collect the
// child's end and its output and are joined before it returns.
#include <chrono>
#include <string>
#include <vector>

#include "util/error.h"

namespace app {

struct InstallFilterTimings {
  // A run still going after this is ended with every process it started.
  std::chrono::milliseconds limit{40000};
};

// Runs `<folder>/install-filter` with the arguments in a process group of its
// own, no input, and its output and errors captured together; prints the
// trimmed output (console and log). Errors: the program missing ("install-filter
// not found next to corvane"), the time limit ("install-filter did not finish
// in 40 s", with the limit given), or its non-zero exit status.
util::Error runInstallFilterIn(const std::string& folder, const std::vector<std::string>& args,
                               const InstallFilterTimings& timings = {});

// The same from the program's own folder, and only from there: it runs as root.
util::Error runInstallFilter(const std::vector<std::string>& args);

}  // namespace app
