/*
 * Finds the other copies of this program among the user's processes by name prefix, kills each one
 * and logs one summary line.
 */
#include "app/drivers/instances.h"

#include <fmt/format.h>

#include "xlog/xlog.h"

namespace app {

std::vector<platform::ProcessEntry> otherInstances(const std::vector<platform::ProcessEntry>& procs, int self) {
  std::vector<platform::ProcessEntry> out;
  for (const auto& p : procs)
    if (p.pid != self && (p.name.starts_with("tarvex") || p.name.starts_with("corvane"))) out.push_back(p);
  return out;
}

void killOtherInstances() {
  util::Error first;
  std::string ended;
  for (const auto& p : otherInstances(platform::ListOwnProcesses(), platform::CurrentProcessId())) {
    if (auto err = platform::KillProcess(p.pid)) {
      // Only the first failure is kept. A process that could not be killed is left out of the
      // ended list.
      if (!first) first = err;
      continue;
    }
    ended += fmt::format("{}{} ({})", ended.empty() ? "ended " : ", ", p.pid, p.name);
  }
  xlog::Infof("taskkill: {} {}", first, ended);
}

}  // namespace app
