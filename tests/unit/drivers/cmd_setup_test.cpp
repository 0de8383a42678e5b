/*
 * Drives app::cmdSetup through a SetupSteps whose every step is a lambda over a Recorder, so no
 * device, root helper or privilege is touched. The Recorder's fields choose what each step
 * returns. Its calls vector records, in order, which steps ran and with what arguments, and the
 * tests compare that list and the captured log. The first cmdSetup argument picks removal (true)
 * or setup (false), as the "elevate remove-filter" and "elevate setup" calls show.
 */
#include <gtest/gtest.h>

#include "app/drivers/cmd_setup.h"
#include "drivers_fixture.h"
#include "platform/file.h"

namespace {

// A whole-device Apple ID that the device-ID check accepts.
const std::string kApple = "USB\\VID_05AC&PID_12A8\\00008030001E3C2A1E80002E";
const std::string kPhone = "USB\\VID_18D1&PID_4EE7\\0123456789abcdef";

// Steps that record what the command asked for, over a chosen set of devices.
struct Recorder {
  bool admin = true;
  std::vector<std::string> apple;
  std::vector<std::string> phones;
  bool androidSees = false;
  util::Error androidErr;
  // The status and error handed back when the command asks to rerun itself elevated; {0, {}} is a
  // clean run.
  util::Result<int> elevated{0, {}};
  util::Error filterErr;

  std::vector<std::string> calls;
  // Set only when the command asks to keep the console open; the non-admin path leaves it false.
  bool consoleKept = false;

  app::SetupSteps Steps() {
    app::SetupSteps s;
    s.isAdmin = [this] { return admin; };
    s.runElevated = [this](const std::string& arg) {
      calls.push_back("elevate " + arg);
      return elevated;
    };
    s.keepConsoleOpen = [this] { consoleKept = true; };
    s.repairAppleDrivers = [this] {
      calls.push_back("repair");
      return false;
    };
    s.restoreAppleDriver = [this] {
      calls.push_back("restore");
      return std::string("ok");
    };
    s.connectedAppleInstances = [this] { return util::Result<std::vector<std::string>>{apple, {}}; };
    s.phoneInstanceIDs = [this] { return phones; };
    // Calls the installer on each phone, so the command's own ID check and install-filter call run
    // for phones too; androidSees and androidErr become the result.
    s.androidSetup = [this](const aoa::FilterInstaller& install) {
      calls.push_back("android");
      for (const auto& id : phones) (void)install(id);
      return util::Result<bool>{androidSees, androidErr};
    };
    s.runInstallFilter = [this](const std::vector<std::string>& args) {
      std::string line = "install-filter";
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      return filterErr;
    };
    return s;
  }
};

using Calls = std::vector<std::string>;

// With only an Apple ID, the order is repair, restore, then one install per Apple device, and
// android never appears.
TEST(CmdSetup, AppleOnlyInstallsItsFilterAndSkipsAndroid) {
  testsupport::LogCapture log;
  Recorder r;
  r.apple = {kApple};
  EXPECT_EQ(app::cmdSetup(false, r.Steps()), 0);
  EXPECT_TRUE(r.consoleKept);
  EXPECT_EQ(r.calls, (Calls{"repair", "restore", "install-filter install --device-id=" + kApple}));
  EXPECT_TRUE(driverstest::Has(log, "driver file ready: (none needed on Linux)"));
  EXPECT_TRUE(driverstest::Has(log, "installing the USB access rule of " + kApple));
  EXPECT_TRUE(
      driverstest::Has(log, "Done. Unplug and re-plug the cable, unlock the device, then run: corvane live"));
}

// androidErr is logged as an error yet the exit status stays 0, and the prepared message is still
// logged with androidSees true.
TEST(CmdSetup, PhoneOnlyRunsTheAndroidSetup) {
  testsupport::LogCapture log;
  Recorder r;
  r.phones = {kPhone};
  r.androidSees = true;
  r.androidErr = util::Error("android: accessory failed");
  EXPECT_EQ(app::cmdSetup(false, r.Steps()), 0);
  EXPECT_EQ(r.calls, (Calls{"repair", "restore", "android", "install-filter install --device-id=" + kPhone}));
  EXPECT_TRUE(driverstest::Has(log, "[ERROR] Android setup: android: accessory failed"));
  EXPECT_TRUE(
      driverstest::Has(log, "Android phone prepared. If the phone asks, open Corvane and allow screen capture."));
  EXPECT_FALSE(driverstest::Has(log, "Unplug"));  // no Apple device: nothing more to say
}

// Removal skips repair, restore and android and uninstalls phones before Apple devices; a failing
// install-filter is logged but the status stays 0.
TEST(CmdSetup, RemoveFilterUninstallsEveryDeviceWithoutRepairs) {
  testsupport::LogCapture log;
  Recorder r;
  r.apple = {kApple};
  r.phones = {kPhone};
  r.filterErr = util::Error("exit status 1");
  EXPECT_EQ(app::cmdSetup(true, r.Steps()), 0);
  EXPECT_EQ(r.calls, (Calls{"install-filter uninstall --device-id=" + kPhone,
                            "install-filter uninstall --device-id=" + kApple}));
  EXPECT_TRUE(driverstest::Has(log, "removing the USB access rule of Android " + kPhone));
  EXPECT_TRUE(driverstest::Has(log, "[ERROR] install-filter uninstall failed: exit status 1"));
  EXPECT_TRUE(driverstest::Has(log, "USB access taken back. Unplug and re-plug the cable."));

  // With only a phone, the "taken back" message is not logged, so it needs an Apple device.
  Recorder phoneOnly;
  phoneOnly.phones = {kPhone};
  testsupport::LogCapture quiet;
  EXPECT_EQ(app::cmdSetup(true, phoneOnly.Steps()), 0);
  EXPECT_FALSE(driverstest::Has(quiet, "USB access taken back"));
}

// An ID that fails the device-ID check never reaches the root helper.
TEST(CmdSetup, HostileIDsNeverReachInstallFilter) {
  testsupport::LogCapture log;
  Recorder r;
  r.apple = {"USB\\VID_05AC&PID_12A8\\ABC --device-id=x"};
  r.phones = {"USB\\VID_18D1&PID_4EE7\\a;rm -rf /"};
  r.androidSees = true;
  EXPECT_EQ(app::cmdSetup(false, r.Steps()), 0);
  for (const auto& c : r.calls) EXPECT_EQ(c.find("install-filter"), std::string::npos) << c;
  EXPECT_TRUE(driverstest::Has(log, "install-filter install failed: not a whole-device USB ID"));
}

// Without admin, cmdSetup only calls runElevated with the subcommand name and returns its status
// as its own: no local step runs and the console is not kept open.
TEST(CmdSetup, WithoutRootWaitsForTheElevatedCopy) {
  testsupport::LogCapture log;
  Recorder r;
  r.admin = false;
  r.elevated = {3, {}};
  EXPECT_EQ(app::cmdSetup(true, r.Steps()), 3);
  EXPECT_EQ(r.calls, (Calls{"elevate remove-filter"}));
  EXPECT_FALSE(r.consoleKept);
  EXPECT_TRUE(driverstest::Has(log, "Root rights needed: asking for the password (pkexec)..."));

  r.calls.clear();
  // An error from the elevated start is logged, and its status 126 still becomes the return value.
  r.elevated = {126, util::Error("could not start elevated process (code 126)")};
  EXPECT_EQ(app::cmdSetup(false, r.Steps()), 126);
  EXPECT_EQ(r.calls, (Calls{"elevate setup"}));
  EXPECT_TRUE(driverstest::Has(log, "[ERROR] could not start elevated process (code 126)"));
}

// Nothing connected ends the process: the fatal text, the pause (the exit hook), status 1.
TEST(CmdSetupDeathTest, NothingConnectedIsFatal) {
  // EXPECT_EXIT runs the block in a child process; the exit hook prints PAUSED, so the regex
  // checks that it comes after the fatal text and before exit code 1.
  Recorder r;
  EXPECT_EXIT(
      {
        xlog::ExitHook = [] { platform::WriteStderr("PAUSED\n"); };
        (void)app::cmdSetup(false, r.Steps());
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] No iPhone/iPad/Android phone found. Connect it with the cable, unlock it, then run setup "
      "again.\n(.|\n)*PAUSED");
}

}  // namespace
