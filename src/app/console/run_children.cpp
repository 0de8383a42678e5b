#include "app/console/run_children.h"

#include "app/media/obs_relay.h"
#include "xlog/xlog.h"

namespace app {

void runChildren::add(std::shared_ptr<platform::ChildProcess> player) {
  std::lock_guard lock(mu_);
  if (ending_) player->Kill();
  players_.push_back(std::move(player));
}

void runChildren::endAll() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    for (auto& p : players_) p->Kill();
  }
  stopOBSOutput();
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
