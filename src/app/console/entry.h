#pragma once
// The program's entry: console, log file, flags, and the command's dispatch.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xlog/xlog.h"

namespace app {

int Main(int argc, char** argv);

// One start-up sequence for an argument list (program path first); the menu
// runs it again, nested, for the command it chose. Returns the exit status.
int run(const std::vector<std::string>& args);

// Opens the log file for appending; emptied first when it is over 2 MiB.
// Null when it cannot be opened.
std::shared_ptr<xlog::Writer> openLogFile(const std::string& path);

// Runs the body; an unexpected failure is logged as "CRASH: ...", followed by
// the pause, and ends the process with status 2.
void runGuarded(const std::function<void()>& body);

}  // namespace app
