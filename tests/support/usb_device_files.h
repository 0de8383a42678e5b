#pragma once
// Device files of a fixture /dev/bus/usb as they are before a rule grants
// access: readable but not writable, so that only root could drive the
// device, whoever runs the test; and a udevadm stand-in that records its
// calls and, as udev applying the new rule would, makes the triggered
// device's file writable.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace testsupport {

inline void WriteUsbDeviceFile(const std::filesystem::path& devices, int bus, int devnum) {
  auto file = devices / fmt::format("{:03d}", bus) / fmt::format("{:03d}", devnum);
  std::filesystem::create_directories(file.parent_path());
  WriteFile(file, "");
  std::filesystem::permissions(file, std::filesystem::perms(0444));
}

// `udevadm trigger --action=add SYSFS_DIR` opens the file of the device in
// SYSFS_DIR (its busnum and devnum) under `devices`; every call appends its
// arguments to `log`, prints `output` and exits with `status`.
inline void WriteUdevadm(const std::filesystem::path& script, const std::filesystem::path& log,
                         const std::filesystem::path& devices, const std::string& output = "", int status = 0) {
  WriteFile(script, fmt::format("#!/bin/sh\n"
                                "echo \"$*\" >> '{}'\n"
                                "if [ \"$1\" = trigger ]; then\n"
                                "  chmod u+w \"{}/$(printf %03d \"$(cat \"$3/busnum\")\")/$(printf %03d \"$(cat \"$3/devnum\")\")\"\n"
                                "fi\n"
                                "printf '%s' '{}'\n"
                                "exit {}\n",
                                log.string(), devices.string(), output, status));
  std::filesystem::permissions(script, std::filesystem::perms(0755));
}

}  // namespace testsupport
