// The run's players end with it whichever way it ends: a fatal failure, or
// an exception that unwinds the run; like a real player window, these
// stand-ins would outlive their input.
#include "app/console/run_children.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/child_process.h"
#include "xlog/xlog.h"

namespace {

std::shared_ptr<platform::ChildProcess> Player() {
  platform::ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"600"};
  auto started = platform::ChildProcess::Start(spec);
  EXPECT_FALSE(started.err) << started.err.Message();
  return std::move(started.value);
}

constexpr int kKilled = 128 + 9;

TEST(RunChildren, AFatalFailureEndsThemBeforeTheHookInPlace) {
  bool paused = false;
  xlog::ExitHook = [&] { paused = true; };
  auto children = std::make_shared<app::runChildren>();
  auto player = Player();
  ASSERT_TRUE(player);
  {
    app::childrenEndWithRun guard(children);
    children->add(player);
    xlog::ExitHook();  // what a fatal message runs before the process ends
    EXPECT_TRUE(paused);
    EXPECT_TRUE(children->ending());
    EXPECT_EQ(player->Wait(), kKilled);
  }
  paused = false;
  xlog::ExitHook();  // the run's scope has gone: the hook is the earlier one again
  EXPECT_TRUE(paused);
  xlog::ExitHook = nullptr;
}

TEST(RunChildren, AnExceptionThatUnwindsTheRunEndsThem) {
  auto children = std::make_shared<app::runChildren>();
  auto player = Player();
  ASSERT_TRUE(player);
  EXPECT_THROW(
      {
        app::childrenEndWithRun guard(children);
        children->add(player);
        throw std::runtime_error("crash");
      },
      std::runtime_error);
  EXPECT_EQ(player->Wait(), kKilled);
  // One that starts after the ending has begun (a forced exit while the run
  // still starts its players) is ended at once.
  auto late = Player();
  ASSERT_TRUE(late);
  children->add(late);
  EXPECT_EQ(late->Wait(), kKilled);
}

}  // namespace
