#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/drivers/instances.h"
#include "drivers_fixture.h"
#include "platform/child_process.h"
#include "platform/process_info.h"
#include "support/namespaces.h"
#include "support/run_process.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

TEST(OtherInstances, ChoosesByNamePrefixAndSparesThisProcess) {
  std::vector<platform::ProcessEntry> procs = {
      {10, "corvane"}, {11, "corvane-old"}, {12, "tarvex.bin"}, {13, "notcorvane"},
      {14, "Corvane"}, {15, "bash"},        {16, "corvane"},    {17, "tarvexold"},
  };
  auto chosen = app::otherInstances(procs, 16);
  std::vector<int> pids;
  for (const auto& p : chosen) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<int>{10, 11, 12, 17}));
}

constexpr const char* kInNamespace = "CORVANE_TEST_KILL_NAMESPACE";

// Inside its own PID namespace, so nothing outside can be touched: renamed
// copies of sleep end, this process and one named notcorvane survive.
void KillBody(const driverstest::fs::path& dir) {
  std::vector<std::unique_ptr<platform::ChildProcess>> kids;
  for (const char* name : {"corvane", "tarvexold", "notcorvane"}) {
    driverstest::fs::copy_file("/usr/bin/sleep", dir / name);
    platform::ChildSpec spec;
    spec.program = (dir / name).string();
    spec.args = {"30"};
    auto [child, err] = platform::ChildProcess::Start(spec);
    ASSERT_FALSE(err) << err.Message();
    kids.push_back(std::move(child));
  }
  // Until each child has run its program, its name is still this test's.
  ASSERT_TRUE(testsupport::WaitUntil([] {
    int named = 0;
    for (const auto& p : platform::ListOwnProcesses())
      named += p.name == "corvane" || p.name == "tarvexold" || p.name == "notcorvane";
    return named == 3;
  }));
  testsupport::LogCapture log;
  app::killOtherInstances();
  EXPECT_EQ(kids[0]->Wait(), 128 + 9);
  EXPECT_EQ(kids[1]->Wait(), 128 + 9);
  EXPECT_FALSE(kids[2]->TryWait().has_value());
  EXPECT_TRUE(driverstest::Has(log, "taskkill: <nil> ended ")) << log.Text();
  kids[2]->Kill();
  kids[2]->Wait();
}

TEST(OtherInstances, KillsRenamedCopiesInItsOwnNamespace) {
  if (!platform::Getenv(kInNamespace).empty()) {
    testsupport::TempDir dir;
    return KillBody(dir.path());
  }
  // Outside a PID namespace of its own, ending processes could hit the user's.
  ASSERT_TRUE(testsupport::NamespacesAllowed({"-r", "-p", "-f", "--mount-proc"}));
  // The test program runs under a name of its own kind: it must spare itself.
  testsupport::TempDir dir;
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  auto copy = dir / "corvane-under-test";
  driverstest::fs::copy_file(*self, copy);
  auto r = testsupport::RunProcess("unshare", {"-r", "-p", "-f", "--mount-proc", copy.string(),
                                               "--gtest_filter=OtherInstances.KillsRenamedCopiesInItsOwnNamespace"},
                                   "", {{kInNamespace, "1"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
