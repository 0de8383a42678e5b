#pragma once
// Stand-ins for the system that driver setup touches: a sysfs tree of USB
// devices, a rules folder and tools that record how they were called.
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace driverstest {

namespace fs = std::filesystem;

// Adds a whole device to a sysfs tree as the kernel lays it out.
inline void AddSysfsDevice(const fs::path& root, const std::string& name, uint16_t vid, uint16_t pid,
                           const std::string& serial, int bus = 1, int dev = 5) {
  fs::create_directories(root / name);
  testsupport::WriteFile(root / name / "idVendor", fmt::format("{:04x}\n", vid));
  testsupport::WriteFile(root / name / "idProduct", fmt::format("{:04x}\n", pid));
  if (!serial.empty()) testsupport::WriteFile(root / name / "serial", serial + "\n");
  testsupport::WriteFile(root / name / "busnum", fmt::format("{}\n", bus));
  testsupport::WriteFile(root / name / "devnum", fmt::format("{}\n", dev));
}

// An executable shell script that appends its arguments, one call per line,
// to `log`, prints `output` and exits with `status`.
inline void WriteRecorder(const fs::path& script, const fs::path& log, const std::string& output = "",
                          int status = 0) {
  testsupport::WriteFile(script, fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nprintf '%s' '{}'\nexit {}\n",
                                             log.string(), output, status));
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace driverstest
