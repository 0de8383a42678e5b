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

// The most the log file may hold during a run. An hour of use writes about
// 10 KB with the test source and 0.3 MB with an iPhone streaming (the capture's
// debug lines reach the file at any level); this is days of that, while a
// process flooding the log still cannot fill the disk.
constexpr uint64_t kLogFileMaxSize = 64 * 1024 * 1024;

// Opens the log file for appending; emptied first when it is over 2 MiB. It
// stops growing at maxSize (see xlog::FileWriter). Null when it cannot be
// opened.
std::shared_ptr<xlog::Writer> openLogFile(const std::string& path, uint64_t maxSize = kLogFileMaxSize);

// Runs the body; an unexpected failure is logged as "CRASH: ...", followed by
// the pause, and ends the process with status 2.
void runGuarded(const std::function<void()>& body);

}  // namespace app
