#pragma once
// The real program against the fake libusb-1.0, with its own data and home
// folders and the devices named in FAKEUSB1_DEVICES.
#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace consoletest {

class Console : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> Env(const std::string& devices) {
    return {{"LOCALAPPDATA", dir.str()},
            {"HOME", dir.str()},
            {"XDG_DATA_HOME", ""},
            {"DISPLAY", ""},
            {"LD_LIBRARY_PATH", CORVANE_FAKEUSB1_DIR},
            {"FAKEUSB1_DEVICES", devices}};
  }
  testsupport::ProcessResult Run(const std::vector<std::string>& args, const std::string& devices,
                                 const std::string& input = "") {
    return testsupport::RunProcess(CORVANE_BINARY, args, input, Env(devices));
  }
  std::string Log() { return testsupport::ReadFile(dir / "Corvane" / "log.txt"); }

  testsupport::TempDir dir;
};

inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace consoletest
