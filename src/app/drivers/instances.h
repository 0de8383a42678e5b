#pragma once
// Ending the other running copies of this program.
#include <string>
#include <vector>

#include "platform/processes.h"

namespace app {

// The processes to end among `procs`: every one whose name begins with
// "tarvex" or "corvane", except the process `self`.
std::vector<platform::ProcessEntry> otherInstances(const std::vector<platform::ProcessEntry>& procs, int self);

// Ends, at once, every other copy that runs as this user, and logs
// "taskkill: %v %s" with the first failure and the list of ended processes.
void killOtherInstances();

}  // namespace app
