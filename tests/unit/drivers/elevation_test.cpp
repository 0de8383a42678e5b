#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/drivers/cmd_setup.h"
#include "app/drivers/elevation.h"
#include "drivers_fixture.h"
#include "platform/device_access.h"
#include "platform/process_info.h"
#include "support/run_process.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFolderVar = "CORVANE_TEST_ELEVATION_DIR";

// A pkexec that records its arguments and ends with the given status.
std::string StandInPkexec(const driverstest::fs::path& dir, const std::string& name, int status) {
  auto script = dir / name;
  driverstest::WriteRecorder(script, dir / (name + ".log"), "", status);
  return script.string();
}

// The setup command of a process without root rights starts this program's
// absolute path through pkexec and waits for it; pkexec's refusal is an error.
void ElevationBody(const driverstest::fs::path& dir) {
  ASSERT_FALSE(app::isAdmin());
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);

  app::SetupSteps steps;
  steps.isAdmin = app::isAdmin;
  std::string ok = StandInPkexec(dir, "pkexec-ok", 0);
  steps.runElevated = [&](const std::string& arg) { return app::runElevated(arg, ok); };
  EXPECT_EQ(app::cmdSetup(false, steps), 0);
  EXPECT_EQ(testsupport::ReadFile(dir / "pkexec-ok.log"), *self + " setup\n");

  std::string refused = StandInPkexec(dir, "pkexec-126", 126);
  auto [status, err] = app::runElevated("remove-filter", refused);
  EXPECT_EQ(status, 126);
  EXPECT_EQ(err.Message(), "could not start elevated process (code 126)");
  EXPECT_EQ(testsupport::ReadFile(dir / "pkexec-126.log"), *self + " remove-filter\n");

  // The windowed application's form returns at once and leaves the wait to its own thread.
  std::string background = StandInPkexec(dir, "pkexec-bg", 0);
  EXPECT_FALSE(app::runElevatedInBackground("setup", background));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !testsupport::ReadFile(dir / "pkexec-bg.log").empty(); }));
  EXPECT_EQ(testsupport::ReadFile(dir / "pkexec-bg.log"), *self + " setup\n");

  // Without pkexec the user is told how to go on.
  auto missing = app::runElevated("setup", (dir / "no-pkexec").string());
  EXPECT_EQ(missing.err.Message(), "could not start elevated process: " + (dir / "no-pkexec").string() +
                                       " is not installed; run 'sudo corvane setup' in a terminal instead");
}

TEST(Elevation, NonRootSetupRunsThisProgramThroughPkexec) {
  std::string given = platform::Getenv(kFolderVar);
  if (!given.empty()) return ElevationBody(given);
  testsupport::TempDir dir;
  if (!platform::RunningAsRoot()) return ElevationBody(dir.path());
  // As root: the same test again as nobody, in a folder that nobody may write.
  driverstest::fs::permissions(dir.path(), driverstest::fs::perms::all);
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  auto r = testsupport::RunProcess(
      "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", *self,
                  "--gtest_filter=Elevation.NonRootSetupRunsThisProgramThroughPkexec"},
      "", {{kFolderVar, dir.str()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
