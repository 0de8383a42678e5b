#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

// Runs a program of the build as root of a namespace of its own, with an
// empty /sys: whatever it looks up, it finds no device of this machine.
testsupport::ProcessResult RunIsolated(const std::string& program, const std::vector<std::string>& args,
                                       const testsupport::TempDir& home) {
  std::vector<std::string> all = {"-r", "-m", "sh", "-c", "mount -t tmpfs none /sys && exec \"$0\" \"$@\"", program};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::RunProcess("unshare", all, "\n",
                                 {{"LOCALAPPDATA", home.str()}, {"HOME", home.str()}, {"XDG_DATA_HOME", ""}});
}

class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::RunProcess("unshare", {"-r", "-m", "true"}).status != 0)
      GTEST_SKIP() << "no user and mount namespaces here";
  }
  testsupport::TempDir home;
};

TEST_F(SetupCli, InstallFilterRefusesHostileIDsAndAbsentDevices) {
  const std::string tool = std::string(CORVANE_BUILD_DIR) + "/install-filter";
  auto hostile = RunIsolated(tool, {"install", "--device-id=USB\\VID_05AC&PID_12A8\\A\"\nRUN+=\"x"}, home);
  EXPECT_EQ(hostile.status, 2);
  EXPECT_EQ(hostile.out,
            "install-filter: not a whole-device USB ID: \"USB\\\\VID_05AC&PID_12A8\\\\A\\\"\\nRUN+=\\\"x\"\n");
  auto absent = RunIsolated(tool, {"uninstall", "--device-id=USB\\VID_05AC&PID_12A8\\ABC"}, home);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "install-filter: device USB\\VID_05AC&PID_12A8\\ABC not present\n");
}

}  // namespace
