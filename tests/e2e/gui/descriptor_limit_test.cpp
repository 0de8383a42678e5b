// The server under the usual desktop descriptor limit: a local process that
// opens more idle connections than the program has descriptors, then closes
// them, leaves nothing behind, and the pages can connect again at once.
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "gui_process.h"
#include "app/feed/http_server.h"
#include "platform/descriptor_limit.h"
#include "support/proc_counts.h"

namespace {

using namespace guiprocess;

// The program's process id in the test's own PID namespace, where it is the
// only one of its name; 0 when it is not found.
int ProgramPid() {
  for (const auto& p : Processes())
    if (p.name == "corvane") return p.pid;
  return 0;
}

// The program's thread that waits in accept(2), the server's accepting
// thread, while the server is idle; 0 when none does.
int AcceptingThread(const std::string& pid) {
  for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task")) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    if (syscall >> number && number == SYS_accept4) return std::stoi(task.path().filename().string());
  }
  return 0;
}

// How often the thread has given up the processor of its own accord.
long TimesSlept(const std::string& pid, int thread) {
  std::ifstream status("/proc/" + pid + "/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

TEST_F(Gui, IdleConnectionsBeyondTheDescriptorLimitLeaveNothingBehindOnceClosed) {
  if (testsupport::RanInOwnNamespaces()) return;
  // This side holds all the connections at once: it needs more than 1024.
  platform::RaiseDescriptorLimit();
  // A hard limit of 1024 too, so that the program cannot lift itself out of the fault.
  consoletest::RunningProgram p({"--nofile=1024:1024", CORVANE_BINARY, "gui"}, BaseEnv(), "/usr/bin/prlimit");
  ASSERT_TRUE(p.WaitForErr("Corvane on http://127.0.0.1:8765/")) << p.Err();
  ASSERT_EQ(Body(Request("GET", "/api/ping")), "0.9.0");
  ASSERT_NE(ProgramPid(), 0);
  const std::string pid = std::to_string(ProgramPid());
  // The connections' own descriptors and threads, told from those that the
  // program opens and starts for itself while it runs.
  auto sockets = [&] { return testsupport::TcpSocketsOnPort(pid, 8765); };
  auto threads = [&] { return testsupport::ThreadsNamed(pid, app::kConnectionThreadName); };
  const size_t listening = sockets();
  ASSERT_EQ(listening, 1u);

  std::vector<std::unique_ptr<livetest::Client>> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<livetest::Client>(8765));
  // The program has taken all it will of them.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return testsupport::ReadFile(DataDir() / "log.txt").find(" connections at once: ") != std::string::npos; }))
      << testsupport::ReadFile(DataDir() / "log.txt");
  const size_t socketsHeld = sockets(), threadsHeld = threads();
  EXPECT_GT(threadsHeld, 200u);
  idle.clear();

  auto asked = std::chrono::steady_clock::now();
  std::string answer = Request("GET", "/api/ping");
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n0.9.0")) << answer;
  // Every connection's descriptor and thread come back without any further one.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return sockets() == listening; })) << sockets() << " sockets on the port";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return threads() == 0; })) << threads() << " connection threads";
  std::printf("sockets on the port: %zu before, %zu with 1100 idle connections, %zu after; connection threads: "
              "%zu with them, %zu after; ping %lld ms\n",
              listening, socketsHeld, sockets(), threadsHeld, threads(), static_cast<long long>(latency.count()));
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0) << p.Err();
}

// Below the connection cap the descriptors do run out: the server waits for
// one to come free, says so once rather than at every retry, and serves again
// as soon as the connections are gone.
TEST_F(Gui, OutOfDescriptorsTheServerLogsOnceAndServesAgainOnceTheyComeBack) {
  if (testsupport::RanInOwnNamespaces()) return;
  platform::RaiseDescriptorLimit();
  consoletest::RunningProgram p({"--nofile=64:64", CORVANE_BINARY, "gui"}, BaseEnv(), "/usr/bin/prlimit");
  ASSERT_TRUE(p.WaitForErr("Corvane on http://127.0.0.1:8765/")) << p.Err();
  ASSERT_NE(ProgramPid(), 0);
  const std::string pid = std::to_string(ProgramPid());
  int acceptor = 0;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (acceptor = AcceptingThread(pid)) != 0; }));
  std::vector<std::unique_ptr<livetest::Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<livetest::Client>(8765));
  const fs::path logFile = DataDir() / "log.txt";
  auto failedAccepts = [&] {
    std::string log = testsupport::ReadFile(logFile);
    size_t n = 0;
    for (size_t at = log.find("http accept: "); at != std::string::npos; at = log.find("http accept: ", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return failedAccepts() > 0; })) << testsupport::ReadFile(logFile);
  // Each retry sleeps until a connection ends or its pause is over; none ends.
  const long slept = TimesSlept(pid, acceptor);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TimesSlept(pid, acceptor) >= slept + 20; }));
  EXPECT_EQ(failedAccepts(), 1u) << testsupport::ReadFile(logFile);
  idle.clear();
  EXPECT_TRUE(testsupport::WaitUntil([] { return Body(Request("GET", "/api/ping")) == "0.9.0"; }));
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0) << p.Err();
}

}  // namespace
