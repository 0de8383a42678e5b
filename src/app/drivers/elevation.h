#pragma once
// Administrator rights: the test, and running this program again as root
// through pkexec, which asks the user for the password.
#include <string>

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
// (code %d)".
util::Result<int> runElevatedShow(const std::string& argument, int show, const std::string& pkexec = kPkexec);
util::Result<int> runElevated(const std::string& argument, const std::string& pkexec = kPkexec);

// For the windowed application, which cannot wait: starts pkexec the same way
// and returns at once with the start error, if any. A background thread owns
// the child until it ends and logs a refusal; it touches nothing else.
util::Error runElevatedInBackground(const std::string& argument, const std::string& pkexec = kPkexec);

}  // namespace app
