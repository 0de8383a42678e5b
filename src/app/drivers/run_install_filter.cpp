#include "app/drivers/run_install_filter.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/common/folders.h"
#include "platform/child_process.h"
#include "platform/processes.h"
#include "util/text.h"
#include "xlog/xlog.h"

namespace app {
namespace {

// The child's end and the end of its output (which its own children may hold
// open), each reported by a thread of this call; both are joined before it returns.
struct Finish {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false, drained = false;  // guarded by mu
  void Set(bool Finish::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

}  // namespace

util::Error runInstallFilterIn(const std::string& folder, const std::vector<std::string>& args,
                               const InstallFilterTimings& timings) {
  std::string program = (std::filesystem::path(folder) / "install-filter").string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return util::Error("install-filter not found next to corvane");

  platform::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdoutMode = platform::ChildSpec::Stream::Pipe;
  spec.stderrToStdout = true;
  hideWindow(spec);
  auto [child, err] = platform::ChildProcess::Start(spec);
  if (err) return err;

  Finish finish;
  std::string output;
  int status = -1;
  std::thread reader([&] {
    platform::ReadToEnd(child->Stdout(), [&](std::string_view piece) { output.append(piece); });
    finish.Set(&Finish::drained);
  });
  std::thread waiter([&] {
    status = child->Wait();
    finish.Set(&Finish::exited);
  });
  bool timedOut;
  {
    std::unique_lock lock(finish.mu);
    timedOut = !finish.cv.wait_for(lock, timings.limit, [&] { return finish.exited && finish.drained; });
  }
  // The group's id is the child's, still reserved while it is uncollected or
  // still leads members; killing it also ends whatever holds the output open.
  if (timedOut) platform::KillProcessGroup(child->pid());
  waiter.join();
  reader.join();

  xlog::Printf("{}\n", util::TrimSpace(output));
  if (timedOut)
    return util::Errorf("install-filter did not finish in {:g} s",
                        std::chrono::duration<double>(timings.limit).count());
  if (status != 0) return util::Errorf("exit status {}", status);
  return {};
}

util::Error runInstallFilter(const std::vector<std::string>& args) { return runInstallFilterIn(exeDirectory(), args); }

}  // namespace app
