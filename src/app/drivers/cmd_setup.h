#pragma once
// The console commands "setup" and "remove-filter": as root, give each
// connected iPhone, iPad and Android phone the access the capture needs (or
// take it back); otherwise run this program again through pkexec.
//
// Threads: runs on the main thread and waits for every child it starts.
#include <functional>
#include <string>
#include <vector>

#include "aoa/driver_setup.h"
#include "util/error.h"

namespace app {

// What the command reaches outside itself; tests record these instead.
struct SetupSteps {
  std::function<bool()> isAdmin;
  std::function<util::Result<int>(const std::string& argument)> runElevated;  // waits for the elevated copy
  std::function<void()> keepConsoleOpen;  // the elevated copy's window waits for Enter
  std::function<bool()> repairAppleDrivers;
  std::function<std::string()> restoreAppleDriver;
  std::function<util::Result<std::vector<std::string>>()> connectedAppleInstances;
  std::function<std::vector<std::string>()> phoneInstanceIDs;
  std::function<util::Result<bool>(const aoa::FilterInstaller&)> androidSetup;
  std::function<util::Error(const std::vector<std::string>& args)> runInstallFilter;
};

// The real ones; `keepConsoleOpen` is the caller's.
SetupSteps systemSetupSteps(std::function<void()> keepConsoleOpen);

// Returns the exit status for the process: the elevated copy's when this one
// had to start it, else 0. Nothing connected ends the process through a fatal
// log message.
int cmdSetup(bool remove, const SetupSteps& steps);

}  // namespace app
