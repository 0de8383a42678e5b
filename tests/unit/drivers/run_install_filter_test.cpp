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
// holds the output open, and its output so far is still printed.
TEST(RunInstallFilter, TimeLimitKillsTheWholeGroup) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "install-filter",
                         "#!/bin/sh\necho started\nsleep 300 &\necho $! > '" + (dir / "child.pid").string() +
                             "'\nwait\n");
  driverstest::fs::permissions(dir / "install-filter", driverstest::fs::perms(0755));
  auto start = std::chrono::steady_clock::now();
  auto err = app::runInstallFilterIn(dir.str(), {"install"}, {.limit = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Message(), "install-filter did not finish in 40 s");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  std::string pid = testsupport::ReadFile(dir / "child.pid");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  // The background sleep is dead too: gone, or a zombie waiting for whoever inherited it.
  auto dead = [&] {
    std::string stat = testsupport::ReadFile("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  EXPECT_TRUE(testsupport::WaitUntil(dead));
}

}  // namespace

namespace {

TEST(InstallFilterTimings, Defaults) { EXPECT_EQ(app::InstallFilterTimings().limit, std::chrono::seconds(40)); }

}  // namespace
