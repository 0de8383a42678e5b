#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/drivers/run_install_filter.h"
#include "drivers_fixture.h"
#include "support/run_process.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

TEST(RunInstallFilter, MissingProgram) {
  testsupport::TempDir dir;
  auto err = app::runInstallFilterIn(dir.str(), {"install", "--device-id=x"});
  EXPECT_EQ(err.Message(), "install-filter not found next to corvane");
}

// Arguments arrive one by one, output and errors are printed trimmed, and a
// failing run returns its exit status.
TEST(RunInstallFilter, PassesArgumentsAndPrintsOutput) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "install-filter",
                         "#!/bin/sh\nfor a in \"$@\"; do echo \"arg[$a]\"; done\necho oops >&2\necho\nexit 3\n");
  driverstest::fs::permissions(dir / "install-filter", driverstest::fs::perms(0755));
  testsupport::LogCapture log;  // plain output reaches the log file too
  auto err = app::runInstallFilterIn(dir.str(), {"install", "--device-id=USB\\VID_05AC&PID_12A8\\A B"});
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ(log.Text(), "arg[install]\narg[--device-id=USB\\VID_05AC&PID_12A8\\A B]\noops\n");
}

// A run past its limit is ended with everything it started, even a child that
// holds the output open. The limit is short, and doubled until the stand-in
// got as far as starting its child before it was ended.
TEST(RunInstallFilter, TimeLimitKillsTheWholeGroup) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "install-filter",
                         "#!/bin/sh\nsleep 300 &\necho $! > '" + (dir / "child.pid").string() + "'\nwait\n");
  driverstest::fs::permissions(dir / "install-filter", driverstest::fs::perms(0755));
  std::string pid;
  for (auto limit = 250ms; pid.empty() || pid.back() != '\n'; limit *= 2) {
    ASSERT_LE(limit, testsupport::kWaitLimit) << "the stand-in never started its child";
    auto err = app::runInstallFilterIn(dir.str(), {"install"}, {.limit = limit});
    EXPECT_TRUE(err.Message().starts_with("install-filter did not finish in ")) << err.Message();
    pid = testsupport::ReadFile(dir / "child.pid");
  }
  pid.pop_back();
  // The background sleep is dead too: gone, or a zombie waiting for whoever inherited it.
  auto dead = [&] {
    std::string stat = testsupport::ReadFile("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  EXPECT_TRUE(testsupport::WaitUntil(dead));
}

// The time-out names the limit that was given.
TEST(RunInstallFilter, TimeOutNamesTheLimit) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "install-filter", "#!/bin/sh\nexec sleep 300\n");
  driverstest::fs::permissions(dir / "install-filter", driverstest::fs::perms(0755));
  auto err = app::runInstallFilterIn(dir.str(), {"install"}, {.limit = 1500ms});
  EXPECT_EQ(err.Message(), "install-filter did not finish in 1.5 s");
}

}  // namespace

namespace {

TEST(InstallFilterTimings, Defaults) { EXPECT_EQ(app::InstallFilterTimings().limit, std::chrono::seconds(40)); }

}  // namespace
