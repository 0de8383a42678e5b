#pragma once
// Other processes of this user, and ending processes and process groups.
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

struct ProcessEntry {
  int pid = 0;
  // The executable's base name, or the kernel's short command name when the
  // executable cannot be read.
  std::string name;
};

// The running processes owned by this process's effective user, this one included.
std::vector<ProcessEntry> ListOwnProcesses();

int CurrentProcessId();

// Ends a process at once; it gets no chance to clean up.
util::Error KillProcess(int pid);

// Ends every process of the group at once (a child started in a group of its
// own leads it, so its id is the group's id).
void KillProcessGroup(int groupId);

}  // namespace platform
