/*
 * Starts Xvfb with "-displayfd 1", which has the server write its display number to its piped
 * standard output, and reads that number in the constructor. The constructor therefore blocks
 * until the server serves. The destructor sends SIGTERM, polls for exit with WaitUntil up to
 * kWaitLimit, kills the server if it is still running, and then reaps it. A failed start adds a
 * test failure and leaves both xvfb_ and number_ empty.
 */
#include "support/virtual_display.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/wait_until.h"

namespace testsupport {

VirtualDisplay::VirtualDisplay(const std::string& screen, const std::vector<std::string>& extraArgs) {
  platform::ChildSpec x;
  x.program = "Xvfb";
  x.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
  x.args.insert(x.args.end(), extraArgs.begin(), extraArgs.end());
  x.stdoutMode = platform::ChildSpec::Stream::Pipe;
  x.stderrMode = platform::ChildSpec::Stream::Null;
  auto started = platform::ChildProcess::Start(x);
  // The failure is recorded rather than thrown, so the test continues and sees an empty number().
  if (started.err) {
    ADD_FAILURE() << "cannot start Xvfb: " << started.err.Message();
    return;
  }
  xvfb_ = std::move(started.value);
  // The server writes its number once it serves.
  char c;
  while (xvfb_->Stdout().Read(&c, 1) == 1 && c != '\n') number_ += c;
}

VirtualDisplay::~VirtualDisplay() {
  if (!xvfb_) return;
  xvfb_->Signal(SIGTERM);
  if (!WaitUntil([this] { return xvfb_->TryWait().has_value(); })) xvfb_->Kill();
  (void)xvfb_->Wait();  // asked to end or killed: the status says nothing
}

}  // namespace testsupport
