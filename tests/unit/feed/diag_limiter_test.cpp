#include <gtest/gtest.h>

#include "app/feed/diag_limiter.h"

namespace {

using namespace std::chrono_literals;

TEST(DiagLimiter, ABurstThenFiveASecondAndTheRestCounted) {
  app::diagLimiter limit;
  const auto t0 = app::diagLimiter::clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    int lines, passed;
    uint64_t leftOut;
  } steps[] = {
      {0ms, 25, 20, 5},          // the burst, and what comes beyond it
      {199ms, 1, 0, 1},          // not yet the time of one more line
      {200ms, 1, 1, 0},
      {1200ms, 10, 5, 5},        // a second brings five
      {61200ms, 30, 20, 10},     // a long quiet gives the burst back, no more
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    int passed = 0;
    for (int i = 0; i < s.lines; i++) passed += limit.admit(t0 + s.at) ? 1 : 0;
    EXPECT_EQ(passed, s.passed);
    EXPECT_EQ(limit.takeLeftOut(), s.leftOut);
  }
}

}  // namespace
