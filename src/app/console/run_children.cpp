#include "app/console/run_children.h"

#include "xlog/xlog.h"

namespace app {

util::Result<std::shared_ptr<platform::ChildProcess>> runChildren::start(const platform::ChildSpec& spec) {
  std::lock_guard lock(mu_);
  auto started = platform::ChildProcess::Start(spec);
  if (started.err) return {nullptr, started.err};
  std::shared_ptr<platform::ChildProcess> child = std::move(started.value);
  if (ending_) {
    child->Kill();
    (void)child->Wait();  // killed: the status says nothing
  }
  children_.push_back(child);
  return {child, {}};
}

void runChildren::endAll() {
  std::lock_guard lock(mu_);
  ending_ = true;
  for (auto& p : children_) p->Kill();  // all at once: each then ends while the next is waited for
  for (auto& p : children_) (void)p->Wait();  // killed: the status says nothing
}

childrenEndWithRun::childrenEndWithRun(std::shared_ptr<runChildren> children)
    : children_(std::move(children)), previousHook_(xlog::ExitHook) {
  xlog::ExitHook = [children = children_, previous = previousHook_] {
    children->endAll();
    if (previous) previous();
  };
}

childrenEndWithRun::~childrenEndWithRun() {
  xlog::ExitHook = previousHook_;
  children_->endAll();
}

}  // namespace app
