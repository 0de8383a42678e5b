#include "app/drivers/elevation.h"

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/device_access.h"
#include "platform/process_info.h"
#include "util/text.h"
#include "xlog/xlog.h"

namespace app {
namespace {

constexpr int kNotAuthorised = 126;
constexpr int kCannotRun = 127;
// The end of an elevated run's output that is kept: its last error line is
// what counts, and a setup writes a few kilobytes.
constexpr size_t kOutputKept = 64 * 1024;

// What a user can do when pkexec cannot ask for the password: the same
// command through sudo, which asks in the terminal. The program is named by
// its full path, which runs from any terminal.
std::string sudoHint(const std::string& argument) {
  return fmt::format("run 'sudo {} {}' in a terminal instead", platform::ExecutablePath().value_or("corvane"),
                     argument);
}

util::Result<std::unique_ptr<platform::ChildProcess>> startElevated(const std::string& argument,
                                                                    const std::string& pkexec,
                                                                    platform::ChildSpec spec = {}) {
  auto self = platform::ExecutablePath();
  if (!self) return {nullptr, util::Error("cannot tell this program's own path")};
  std::error_code ec;
  if (!std::filesystem::exists(pkexec, ec))
    return {nullptr,
            util::Errorf("could not start elevated process: {} is not installed; {}", pkexec, sudoHint(argument))};
  spec.program = pkexec;
  spec.args = {*self, argument};
  auto started = platform::ChildProcess::Start(spec);
  if (started.err) started.err = util::Wrapf(started.err, "could not start elevated process: {}", started.err);
  return started;
}

// pkexec's own failure, with its reason when there is one. Where it could
// not ask at all (no polkit agent or authority) sudo still can; a refusal by
// the user stays one.
util::Error statusError(const std::string& argument, int status, std::string_view reason = {}) {
  if (status != kNotAuthorised && status != kCannotRun) return {};
  std::string text = fmt::format("could not start elevated process (code {})", status);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  if (status == kCannotRun) text += "; " + sudoHint(argument);
  return util::Error(text);
}

}  // namespace

bool isAdmin() { return platform::RunningAsRoot(); }

util::Result<int> runElevatedShow(const std::string& argument, int show, const std::string& pkexec) {
  auto [child, err] = startElevated(argument, pkexec);
  if (err) return {-1, err};
  int status = child->Wait();
  return {status, statusError(argument, status)};
}

util::Result<int> runElevated(const std::string& argument, const std::string& pkexec) {
  return runElevatedShow(argument, 1, pkexec);
}

util::Error elevatedRunError(const std::string& argument, int status, std::string_view output) {
  // Our own log lines as the elevated copy writes them to its console.
  static const std::regex logged(R"(^\d\d:\d\d:\d\d\.\d{3} \[(ERROR|FATAL)\] (.*)$)");
  std::string first, lastLogged;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = std::min(output.find('\n', at), output.size());
    std::string line = util::TrimSpace(output.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    if (first.empty()) first = line;
    std::smatch m;
    if (std::regex_match(line, m, logged)) lastLogged = m[2];
  }
  if (auto refused = statusError(argument, status, first)) return refused;
  if (!lastLogged.empty()) return util::Error(lastLogged);
  if (status == 0) return {};
  return util::Errorf("exit status {}", status);
}

util::Error runElevatedInBackground(const std::string& argument, std::function<void(const util::Error&)> ended,
                                    const std::string& pkexec) {
  platform::ChildSpec spec;
  spec.stdinMode = platform::ChildSpec::Stream::Null;
  spec.stdoutMode = platform::ChildSpec::Stream::Pipe;
  spec.stderrToStdout = true;
  auto [child, err] = startElevated(argument, pkexec, std::move(spec));
  if (err) return err;
  std::thread([child = std::move(child), argument, ended = std::move(ended)] {
    std::string output;
    platform::ReadToEnd(child->Stdout(), [&](std::string_view piece) {
      output.append(piece);
      if (output.size() > 2 * kOutputKept) output.erase(0, output.size() - kOutputKept);
    });
    int status = child->Wait();
    if (auto text = util::TrimSpace(output); !text.empty()) xlog::Printf("{}\n", text);
    auto why = elevatedRunError(argument, status, output);
    if (why) xlog::Errorf("elevated {}: {}", argument, why);
    ended(why);
  }).detach();
  return {};
}

}  // namespace app
