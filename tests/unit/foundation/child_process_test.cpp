#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/child_process.h"
#include "platform/process_info.h"
#include "support/temp_dir.h"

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
  std::thread waiter([&] { status = child->Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
