/*
 * Runs the build's programs as root inside fresh user and mount namespaces with /sys emptied, so
 * no real device is visible, and checks what each command prints and returns. install-filter must
 * refuse a device ID with quotes or a newline and report a well-formed but absent device. setup
 * must fail with status 1 when nothing is connected, and remove-filter must end with status 0. The
 * fixture fails every test when namespaces cannot be created.
 */
#include <gtest/gtest.h>

#include "support/namespaces.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

// Runs a program of the build as root of a namespace of its own, with an
// empty /sys: whatever it looks up, it finds no device of this machine.
testsupport::ProcessResult RunIsolated(const std::string& program, const std::vector<std::string>& args,
                                       const testsupport::TempDir& home) {
  // The shell mounts a tmpfs over /sys and then execs the program: "$0" is the program path and
  // "$@" its arguments, appended next.
  std::vector<std::string> all = {"-r", "-m", "sh", "-c", "mount -t tmpfs none /sys && exec \"$0\" \"$@\"", program};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::RunProcess("unshare", all, "\n",
                                 {{"LOCALAPPDATA", home.str()}, {"HOME", home.str()}, {"XDG_DATA_HOME", ""}});
}

class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::NamespacesAllowed({"-r", "-m"})); }
  testsupport::TempDir home;
};

TEST_F(SetupCli, InstallFilterRefusesHostileIDsAndAbsentDevices) {
  const std::string tool = std::string(CORVANE_BUILD_DIR) + "/install-filter";
  auto hostile = RunIsolated(tool, {"install", "--device-id=USB\\VID_05AC&PID_12A8\\A\"\nRUN+=\"x"}, home);
  EXPECT_EQ(hostile.status, 2);
  // The refused ID is echoed as a quoted string, with each backslash doubled and the quote and
  // newline escaped, so it stays on one output line.
  EXPECT_EQ(hostile.out,
            "install-filter: not a whole-device USB ID: \"USB\\\\VID_05AC&PID_12A8\\\\A\\\"\\nRUN+=\\\"x\"\n");
  // This ID is well formed, so it is looked up; with /sys empty it is absent and the status is 1.
  auto absent = RunIsolated(tool, {"uninstall", "--device-id=USB\\VID_05AC&PID_12A8\\ABC"}, home);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "install-filter: device USB\\VID_05AC&PID_12A8\\ABC not present\n");
}

// As root with nothing connected: the fatal text, the pause, status 1.
TEST_F(SetupCli, SetupWithNothingConnectedFails) {
  auto r = RunIsolated(CORVANE_BINARY, {"setup"}, home);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[INFO] driver file ready: (none needed on Linux)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[FATAL] No iPhone/iPad/Android phone found. Connect it with the cable, unlock it, then run "
                       "setup again."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Press Enter to close..."), std::string::npos) << r.out;
}

TEST_F(SetupCli, RemoveFilterWithNothingConnectedEndsQuietly) {
  auto r = RunIsolated(CORVANE_BINARY, {"remove-filter"}, home);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // With no device, neither the message about taking USB access back nor any mention of
  // install-filter may appear.
  EXPECT_EQ(r.err.find("USB access taken back"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("install-filter"), std::string::npos) << r.err;
}

}  // namespace
