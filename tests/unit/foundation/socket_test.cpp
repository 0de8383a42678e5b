// Sockets over loopback: a gathered send that the peer's buffer cannot take
// at once still arrives whole and in order.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/thread_name.h"
#include "support/proc_counts.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;

namespace {

// The listener binds port 0, so the system picks a free port, which Port() reports. Accept runs on
// its own thread while this one connects, and the join makes sure server is set before the
// constructor returns.
struct Pair {
  platform::Listener listener;
  platform::Socket client, server;
  Pair() {
    listener = std::move(platform::Listener::Listen("127.0.0.1", 0).value);
    std::thread accept([&] { server = std::move(listener.Accept().value); });
    const std::string address = "127.0.0.1:" + std::to_string(listener.Port());
    client = std::move(platform::Socket::Connect(address, testsupport::kWaitLimit).value);
    accept.join();
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Bytes are i*7+seed, wrapping at 256: seed 2 gives 2, 9, 16, and so on. Because 7 is odd, a
  // slip of one byte inside the 256-byte cycle changes the value, and each piece gets its own
  // seed.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

TEST(Socket, GatheredSendArrivesWholeAndInOrderAcrossPartialWrites) {
  Pair p;
  ASSERT_TRUE(p.client.IsOpen() && p.server.IsOpen());
  // Far more than loopback buffers hold, so the send resumes inside a piece.
  auto head = Pattern(3, 1), big = Pattern(16 << 20, 2), tail = Pattern(1, 3);
  // The empty piece must be passed over without ending the send or shifting the bytes after it.
  const std::span<const uint8_t> pieces[] = {head, {}, big, tail};
  std::vector<uint8_t> want = head;
  want.insert(want.end(), big.begin(), big.end());
  want.insert(want.end(), tail.begin(), tail.end());

  std::thread sender([&] {
    platform::NameThisThread("gathered send");
    EXPECT_FALSE(p.client.SendAllGathered(pieces, std::chrono::steady_clock::now() + testsupport::kWaitLimit));
  });
  // The sender waits once it has filled the buffers.
  EXPECT_TRUE(testsupport::WaitUntil([] { return testsupport::ThreadAsleep("gathered send"); }));
  std::vector<uint8_t> got, buf(1 << 16);
  // Reads 64 KiB at a time. An error or the end of the connection stops the loop early, and the
  // final check then reports how many bytes came.
  while (got.size() < want.size()) {
    auto r = p.server.Receive(buf.data(), buf.size(), std::chrono::steady_clock::now() + testsupport::kWaitLimit);
    if (r.err || r.value == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value));
  }
  // Joined before the comparison, so the sender's own check is reported and the pieces it reads
  // stay alive while it runs.
  sender.join();
  EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size() << " bytes";
}

TEST(Socket, GatheredSendToAPeerThatDoesNotReadEndsAtTheDeadline) {
  Pair p;
  auto big = Pattern(16 << 20, 4);
  const std::span<const uint8_t> pieces[] = {big};
  // Nothing reads on the server side, so 16 MiB cannot all leave, and the send must give up at the
  // 100 ms deadline with ErrTimeout.
  auto err = p.client.SendAllGathered(pieces, std::chrono::steady_clock::now() + 100ms);
  EXPECT_TRUE(err.Is(platform::ErrTimeout)) << err.Message();
}

}  // namespace
