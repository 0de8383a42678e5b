#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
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

// This process's standard input is a pipe that nobody writes to while the
// object lives, as when the program was started from a terminal: a child
// that inherited it and read it would wait.
class StdinFromIdlePipe {
 public:
  StdinFromIdlePipe() {
    saved_ = dup(0);
    if (pipe(pipe_) == 0) dup2(pipe_[0], 0);
  }
  ~StdinFromIdlePipe() {
    dup2(saved_, 0);
    for (int fd : {saved_, pipe_[0], pipe_[1]}) close(fd);
  }
  StdinFromIdlePipe(const StdinFromIdlePipe&) = delete;
  StdinFromIdlePipe& operator=(const StdinFromIdlePipe&) = delete;

 private:
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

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

  // Without pkexec, or without a polkit agent for it to ask with, the user is
  // told how to go on.
  auto missing = app::runElevated("setup", (dir / "no-pkexec").string());
  EXPECT_EQ(missing.err.Message(), "could not start elevated process: " + (dir / "no-pkexec").string() +
                                       " is not installed; run 'sudo " + *self + " setup' in a terminal instead");
  auto cannotAsk = app::runElevated("setup", StandInPkexec(dir, "pkexec-127", 127));
  EXPECT_EQ(cannotAsk.value, 127);
  EXPECT_EQ(cannotAsk.err.Message(),
            "could not start elevated process (code 127); run 'sudo " + *self + " setup' in a terminal instead");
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

// What went wrong in an elevated run, from its status and the output of
// pkexec and of the elevated copy (our own log lines).
TEST(Elevation, RunErrorFromStatusAndOutput) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  const std::string authority =
      "Error getting authority: Error initializing authority: Could not connect: No such file or directory";
  struct Case {
    int status;
    std::string output, want;  // want empty: no error
  } cases[] = {
      {0, "12:00:00.000 [INFO] Done. Unplug and re-plug the cable\n", ""},
      {0, "", ""},
      {127, authority + "\n",
       "could not start elevated process (code 127): " + authority + "; run 'sudo " + *self +
           " setup' in a terminal instead"},
      {126, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
       "could not start elevated process (code 126): Error executing command as another user: Not authorized"},
      {126, "", "could not start elevated process (code 126)"},
      {1,
       "12:00:00.000 [INFO] Root rights needed\n12:00:01.250 [FATAL] No iPhone/iPad/Android phone found. Connect it\n"
       "\nPress Enter to close...",
       "No iPhone/iPad/Android phone found. Connect it"},
      // The copy ends well but logged a failure on the way: the last one counts.
      {0,
       "12:00:00.000 [ERROR] first\n12:00:00.001 [ERROR] install-filter install failed: exit status 1\n"
       "12:00:00.002 [INFO] Done.\n",
       "install-filter install failed: exit status 1"},
      {0, "[ERROR] not one of our lines\n", ""},
      {3, "something broke\n\nPress Enter to close...", "exit status 3"},
      {137, "", "exit status 137"},
  };
  for (const auto& c : cases) {
    auto err = app::elevatedRunError("setup", c.status, c.output);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.status << " " << c.output;
  }
}

// The windowed application's form answers at once; the run ends on a thread
// of its own, without a terminal to read from, and its outcome comes after.
TEST(Elevation, BackgroundRunHandsItsOutcomeOnWhenItEnds) {
  testsupport::TempDir dir;
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    testsupport::WriteFile(path, "#!/bin/sh\n" + body);
    driverstest::fs::permissions(path, driverstest::fs::perms(0755));
    return path.string();
  };
  struct Outcome {
    std::mutex mu;
    std::optional<std::string> why;  // guarded by mu
    std::function<void(const util::Error&)> take() {
      return [this](const util::Error& e) {
        std::lock_guard lock(mu);
        why = e ? e.Message() : "";
      };
    }
    std::optional<std::string> get() {
      std::lock_guard lock(mu);
      return why;
    }
  };

  Outcome ok;
  StdinFromIdlePipe stdinOfATerminalStart;
  std::string granted = script("pkexec-ok", "echo \"$*\" > '" + (dir.path() / "args").string() +
                                                "'\n[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || "
                                                "{ echo '12:00:00.000 [ERROR] stdin is not /dev/null'; exit 1; }\n");
  EXPECT_FALSE(app::runElevatedInBackground("setup", ok.take(), granted));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ok.get().has_value(); }));
  EXPECT_EQ(*ok.get(), "");
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "args"), *self + " setup\n");

  Outcome noAgent;
  std::string cannotAsk = script("pkexec-127",
                                 "echo 'Error getting authority: Error initializing authority: Could not connect: "
                                 "No such file or directory' >&2\nexit 127\n");
  EXPECT_FALSE(app::runElevatedInBackground("remove-filter", noAgent.take(), cannotAsk));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return noAgent.get().has_value(); }));
  EXPECT_EQ(*noAgent.get(),
            "could not start elevated process (code 127): Error getting authority: Error initializing authority: "
            "Could not connect: No such file or directory; run 'sudo " +
                *self + " remove-filter' in a terminal instead");
}

}  // namespace
