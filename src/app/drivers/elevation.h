#pragma once
// Root rights: the test, and running this program again as root through
// pkexec, which asks the user for the password.
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace app {

inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// True when the process runs as root.
bool isAdmin();

// Runs `<pkexec> <this program's absolute path> <argument>` and waits for it:
// pkexec needs its caller alive, and the elevated copy shares this terminal,
// so this copy must not read it meanwhile. The show mode has no meaning here.
// Returns pkexec's exit status; pkexec's own failures (126: not authorised or
// dismissed, 127: cannot run) are the error "could not start elevated process
// (code %d)", which for 127 (no polkit agent to ask with) and for a missing
// pkexec goes on with the sudo command to run in a terminal instead.
util::Result<int> runElevatedShow(const std::string& argument, int show, const std::string& pkexec = kPkexec);
util::Result<int> runElevated(const std::string& argument, const std::string& pkexec = kPkexec);

// What went wrong in an elevated run of `argument`, from pkexec's exit status
// and the output of pkexec and the elevated copy: pkexec's own failure with
// its first line (why it could not ask), else the last error or fatal line
// the copy logged, else a non-zero exit status. No error when the run ended
// with status 0 and logged no error.
util::Error elevatedRunError(const std::string& argument, int status, std::string_view output);

// For the windowed application, which cannot wait: starts pkexec the same way
// (with no terminal to ask on, so only the desktop's polkit agent can) and
// returns at once with the start error, if any. A background thread owns the
// child until it ends, logs its output and a failure's reason, and then calls
// `ended` on that thread with elevatedRunError's verdict (no error: success).
util::Error runElevatedInBackground(const std::string& argument, std::function<void(const util::Error&)> ended,
                                    const std::string& pkexec = kPkexec);

}  // namespace app
