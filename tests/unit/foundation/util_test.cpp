#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/format.h"
#include "util/worker_threads.h"
#include "platform/thread_name.h"
#include "support/proc_counts.h"
#include "support/threads_refused.h"
#include "support/wait_until.h"

namespace util {
namespace {

const Error kLost = Error::Fixed("connection to the device was lost");

TEST(Error, IdentitySurvivesWrapping) {
  Error wrapped = Wrapf(kLost, "read: {}", kLost);
  EXPECT_EQ(wrapped.Message(), "read: connection to the device was lost");
  EXPECT_TRUE(wrapped.Is(kLost));
  EXPECT_TRUE(Wrapf(wrapped, "capture: {}", wrapped).Is(kLost));
  // The same text is not the same error.
  EXPECT_FALSE(Error("connection to the device was lost").Is(kLost));
  EXPECT_EQ(Error().Message(), "<nil>");
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(fmt::format("x: {}", Errorf("n={}", 3)), "x: n=3");
}

TEST(Channel, BoundedTrySendNeverBlocks) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.ReceiveFor(std::chrono::milliseconds(1)), 2);
  EXPECT_EQ(ch.ReceiveFor(std::chrono::milliseconds(5)), std::nullopt);
}

TEST(Channel, CloseWakesWaitersAndKeepsQueuedValues) {
  Channel<int> ch(1);
  ch.Send(7);
  std::thread sender([&] {
    platform::NameThisThread("full send");
    EXPECT_FALSE(ch.Send(8));
  });
  EXPECT_TRUE(testsupport::WaitUntil([] { return testsupport::ThreadAsleep("full send"); }));
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.Receive(), 7);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.TrySend(9));
}

TEST(Channel, SendBlocksUntilReceived) {
  Channel<int> ch(1);
  ch.Send(1);
  std::thread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();
}

TEST(Channel, ValuesSentInARowReachEveryWaitingReceiver) {
  // Only the first of the two sends finds the queue empty and wakes anyone.
  Channel<int> ch(4);
  std::atomic<int> got{0};
  auto receive = [&](const char* name) {
    platform::NameThisThread(name);
    if (ch.ReceiveFor(testsupport::kWaitLimit)) ++got;
  };
  std::thread a(receive, "receiver a"), b(receive, "receiver b");
  EXPECT_TRUE(testsupport::WaitUntil(
      [] { return testsupport::ThreadAsleep("receiver a") && testsupport::ThreadAsleep("receiver b"); }));
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  a.join();
  b.join();
  EXPECT_EQ(got, 2);
}

TEST(Bytes, SlicesShareTheBufferAndOutliveTheOriginal) {
  Bytes slice;
  {
    Bytes packet(std::vector<uint8_t>{0, 1, 2, 3, 4, 5});
    slice = packet.Slice(2, 3);
    EXPECT_TRUE(slice.SharesBufferWith(packet));
    EXPECT_EQ(slice.data(), packet.data() + 2);
  }
  EXPECT_EQ(slice.ToVector(), (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(slice.Slice(1).ToVector(), (std::vector<uint8_t>{3, 4}));
  // Out-of-range requests are clamped, never read past the view.
  EXPECT_EQ(slice.Slice(2, 100).size(), 1u);
  EXPECT_EQ(slice.Slice(9, 1).size(), 0u);
}

TEST(Format, QuoteEscapesLikeTheMessageForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff" "a", R"("\xffa")"},
      {"\xd9\x81\xd8\xa7", "\"\xd9\x81\xd8\xa7\""},  // Persian letters stay as they are
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(Format, HexForms) {
  const uint8_t data[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(Hex(data), "00ab10");
  EXPECT_EQ(Hex(std::span<const uint8_t>()), "");
  EXPECT_EQ(HexPrefixed(0x5ac), "0x5ac");
  EXPECT_EQ(HexPrefixed(0), "0x0");
  std::vector<uint8_t> big(300, 0xee);
  std::string capped = HexCapped(big);
  EXPECT_EQ(capped.size(), 256u * 2 + 3);
  EXPECT_EQ(capped.substr(capped.size() - 3), "...");
  EXPECT_EQ(HexCapped(std::span<const uint8_t>(big).first(256)).size(), 512u);
  EXPECT_EQ(List(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(List(std::vector<int>{}), "[]");
}

// The threads of this process that are running.
size_t RunningThreads() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
  return n;
}

// A run starts many short tasks: each thread that has ended is joined by the
// next start, so none keeps its stack until the end.
TEST(WorkerThreads, AThreadThatEndedIsJoinedWhenTheNextStarts) {
  WorkerThreads threads;
  // The first thread of a process may bring helpers of the runtime's own
  // (a sanitizer's): they are there before the count is taken.
  threads.start([] {});
  threads.joinAll();
  const size_t alone = RunningThreads();
  std::atomic<int> ran{0};
  for (int i = 1; i <= 20; i++) {
    threads.start([&] { ran++; });
    EXPECT_EQ(threads.held(), 1u) << "task " << i;
    // Gone from the running threads: the task and its thread have ended.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return RunningThreads() == alone; }));
  }
  EXPECT_EQ(ran.load(), 20);
  threads.joinAll();
  EXPECT_EQ(threads.held(), 0u);
}

// Where no thread can be had, start throws, also while an ended thread waits
// to be joined, and the set goes on: nothing of the failed start is held.
TEST(WorkerThreads, AStartWithoutAThreadThrowsAndTheSetGoesOn) {
  WorkerThreads threads;
  threads.start([] {});
  threads.joinAll();
  const size_t alone = RunningThreads();
  std::atomic<int> ran{0};
  threads.start([&] { ran++; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return RunningThreads() == alone; }));  // ended, not joined
  {
    testsupport::ThreadsRefused refused;
    EXPECT_THROW(threads.start([&] { ran++; }), std::system_error);
  }
  EXPECT_EQ(threads.held(), 0u);
  threads.start([&] { ran++; });
  threads.joinAll();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace util
