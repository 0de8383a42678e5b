// The run's players and its relay end with it whichever way it ends: a fatal
// failure, a forced exit, or an exception that unwinds the run; like a real
// player window, these stand-ins would outlive their input.
#include "app/console/run_children.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/media/av_sink.h"
#include "app/media/obs_relay.h"
#include "platform/child_process.h"
#include "support/namespaces.h"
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

// The relay's ffmpeg, waiting for its input, is one of the run's children
// too: the ending ends it and waits for it, also when the ending began while
// it started (a forced exit meanwhile).
TEST(RunChildren, TheRelayEndsWithThemWhetherItStartedBeforeOrDuringTheEnding) {
  if (testsupport::RanInOwnNamespaces()) return;  // the relay's ports are the test's own
  for (bool endingFirst : {false, true}) {
    SCOPED_TRACE(endingFirst ? "the ending began while it started" : "it ran when the ending came");
    app::runChildren children;
    if (endingFirst) children.endAll();
    app::avSink sink;
    std::shared_ptr<platform::ChildProcess> relay;
    app::startOBSOutput(sink, [&](const platform::ChildSpec& spec) {
      auto started = children.start(spec);
      relay = started.value;
      return started;
    });
    ASSERT_TRUE(relay);
    if (!endingFirst) {
      EXPECT_FALSE(relay->TryWait()) << "the relay left before the ending";
      children.endAll();
    }
    EXPECT_EQ(relay->TryWait(), kKilled);
    sink.Close();
  }
}

}  // namespace
