#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "platform/signals.h"

namespace {

// When the interrupt pipe cannot be made (no descriptor left), a wait still
// waits its time instead of returning at once, so a waiting loop never spins.
TEST(InterruptsDeathTest, WaitWithoutThePipeStillWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit few;
        few.rlim_cur = few.rlim_max = 32;
        setrlimit(RLIMIT_NOFILE, &few);
        while (dup(0) >= 0) {
        }
        platform::CatchInterrupts();
        auto began = std::chrono::steady_clock::now();
        bool got = platform::WaitForInterrupt(std::chrono::milliseconds(100));
        bool waited = std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(100);
        _exit(!got && waited ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
