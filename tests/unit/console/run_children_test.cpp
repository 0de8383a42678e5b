// The run's players end with it whichever way it ends: a fatal failure, or
// an exception that unwinds the run; like a real player window, these
// stand-ins would outlive their input.
#include "app/console/run_children.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/child_process.h"
#include "xlog/xlog.h"

namespace {

std::shared_ptr<platform::ChildProcess> StartPlayer(app::runChildren& children) {
  platform::ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"600"};
  auto started = children.start(spec);
  EXPECT_FALSE(started.err) << started.err.Message();
  return started.value;
}

constexpr int kKilled = 128 + 9;

TEST(RunChildren, AFatalFailureEndsThemBeforeTheHookInPlace) {
  bool paused = false;
  xlog::ExitHook = [&] { paused = true; };
  auto children = std::make_shared<app::runChildren>();
  {
    app::childrenEndWithRun guard(children);
    auto player = StartPlayer(*children);
    ASSERT_TRUE(player);
    xlog::ExitHook();  // what a fatal message runs before the process ends
    EXPECT_TRUE(paused);
    EXPECT_TRUE(children->ending());
    EXPECT_EQ(player->TryWait(), kKilled);
  }
  paused = false;
  xlog::ExitHook();  // the run's scope has gone: the hook is the earlier one again
  EXPECT_TRUE(paused);
  xlog::ExitHook = nullptr;
}

TEST(RunChildren, AnExceptionThatUnwindsTheRunEndsThem) {
  auto children = std::make_shared<app::runChildren>();
  std::shared_ptr<platform::ChildProcess> player;
  EXPECT_THROW(
      {
        app::childrenEndWithRun guard(children);
        player = StartPlayer(*children);
        throw std::runtime_error("crash");
      },
      std::runtime_error);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->TryWait(), kKilled);  // already gone when the run's scope was
  // One that starts after the ending has begun (a forced exit while the run
  // still starts its players) is ended at once.
  auto late = StartPlayer(*children);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->TryWait(), kKilled);
}

}  // namespace
