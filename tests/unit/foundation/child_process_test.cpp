#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/child_process.h"
#include "platform/process_info.h"
#include "platform/thread_name.h"
#include "support/proc_counts.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

std::shared_ptr<platform::ChildProcess> Start(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  auto [child, err] = platform::ChildProcess::Start(spec);
  EXPECT_FALSE(err) << err.Message();
  return std::move(child);
}

// One thread waits for the child while another ends it: the waiter gets the
// signal's status and a later signal goes nowhere.
TEST(ChildProcess, WaitOnOneThreadKillOnAnother) {
  // Not through a shell: a sleep left behind by a killed shell would hold the test's output open.
  auto child = Start("sleep", {"30"});
  ASSERT_TRUE(child);
  int status = -2;
  std::thread waiter([&] {
    platform::NameThisThread("child waiter");
    status = child->Wait();
  });
  EXPECT_TRUE(testsupport::WaitUntil([] { return testsupport::ThreadAsleep("child waiter"); }));
  child->Kill();
  waiter.join();
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_EQ(child->TryWait(), 128 + SIGKILL);
  child->Signal(SIGTERM);  // collected: nothing is sent
  EXPECT_EQ(child->Wait(), 128 + SIGKILL);
}

// Every waiter learns the same exit status, not only the one that collected it.
TEST(ChildProcess, SeveralWaitersSeeTheSameStatus) {
  auto child = Start("sh", {"-c", "sleep 0.1; exit 3"});
  ASSERT_TRUE(child);
  int a = -2, b = -2;
  std::thread first([&] { a = child->Wait(); });
  std::thread second([&] { b = child->Wait(); });
  first.join();
  second.join();
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 3);
}

// The control pipes reach the child as descriptors 3 and 4, and no other
// child holds them: a child started later would keep the first one's input
// open, so it would never see the end of it.
TEST(ChildProcess, ControlPipesReachOnlyTheirChild) {
  platform::ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "timeout " + std::to_string(testsupport::kWaitLimit.count()) + " cat <&3 >&4"};
  spec.controlPipes = true;
  auto [echo, err] = platform::ChildProcess::Start(spec);
  ASSERT_FALSE(err) << err.Message();
  auto bystander = Start("sleep", {"30"});
  ASSERT_TRUE(bystander);

  ASSERT_FALSE(echo->ControlIn().WriteAll("hello"));
  echo->ControlIn().Close();
  std::string got;
  platform::ReadToEnd(echo->ControlOut(), [&](std::string_view piece) { got += piece; });
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(echo->Wait(), 0);  // cat saw the end, not the time-out (124)
  bystander->Kill();
  (void)bystander->Wait();
}

}  // namespace

namespace {

// Sets PATH and the current folder for one test and puts both back.
class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = platform::Getenv("PATH");
    savedDir_ = std::filesystem::current_path();
    auto prog = dir_ / "tool";
    testsupport::WriteFile(prog, "#!/bin/sh\n");
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    std::filesystem::current_path(savedDir_);
    platform::Setenv("PATH", savedPath_);
  }
  testsupport::TempDir dir_;
  std::string savedPath_;
  std::filesystem::path savedDir_;
};

// A program in the current folder is never taken for one on the search path.
TEST_F(LookPath, SkipsEmptyAndRelativeEntries) {
  for (const char* path : {"", ":", "/nonexistent::/also-not", ".", "./"}) {
    SCOPED_TRACE(path);
    platform::Setenv("PATH", path);
    EXPECT_EQ(platform::LookPath("tool"), "");
  }
  platform::Setenv("PATH", "/nonexistent:" + dir_.str());
  EXPECT_EQ(platform::LookPath("tool"), (dir_ / "tool").string());
}

}  // namespace
