#include "app/drivers/elevation.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/child_process.h"
#include "platform/device_access.h"
#include "platform/process_info.h"
#include "xlog/xlog.h"

namespace app {
namespace {

constexpr int kNotAuthorised = 126;
constexpr int kCannotRun = 127;

util::Result<std::unique_ptr<platform::ChildProcess>> startElevated(const std::string& argument,
                                                                    const std::string& pkexec) {
  auto self = platform::ExecutablePath();
  if (!self) return {nullptr, util::Error("cannot tell this program's own path")};
  std::error_code ec;
  if (!std::filesystem::exists(pkexec, ec))
    return {nullptr, util::Errorf("could not start elevated process: {} is not installed; run 'sudo corvane {}' "
                                  "in a terminal instead",
                                  pkexec, argument)};
  platform::ChildSpec spec;
  spec.program = pkexec;
  spec.args = {*self, argument};
  auto started = platform::ChildProcess::Start(spec);
  if (started.err) started.err = util::Wrapf(started.err, "could not start elevated process: {}", started.err);
  return started;
}

util::Error statusError(int status) {
  if (status == kNotAuthorised || status == kCannotRun)
    return util::Errorf("could not start elevated process (code {})", status);
  return {};
}

}  // namespace

bool isAdmin() { return platform::RunningAsRoot(); }

util::Result<int> runElevatedShow(const std::string& argument, int show, const std::string& pkexec) {
  auto [child, err] = startElevated(argument, pkexec);
  if (err) return {-1, err};
  int status = child->Wait();
  return {status, statusError(status)};
}

util::Result<int> runElevated(const std::string& argument, const std::string& pkexec) {
  return runElevatedShow(argument, 1, pkexec);
}

util::Error runElevatedInBackground(const std::string& argument, const std::string& pkexec) {
  auto [child, err] = startElevated(argument, pkexec);
  if (err) return err;
  std::thread([child = std::move(child)] {
    if (auto refused = statusError(child->Wait())) xlog::Error(refused);
  }).detach();
  return {};
}

}  // namespace app
