// The tests' virtual display ends as asked, so a run of the suite leaves no
// display socket or lock of its own in /tmp.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/child_process.h"
#include "support/namespaces.h"
#include "support/virtual_display.h"

namespace {

namespace fs = std::filesystem;

TEST(VirtualDisplay, LeavesNeitherItsSocketNorItsLockBehind) {
  ASSERT_NE(platform::LookPath("Xvfb"), "") << "needs Xvfb";
  // A /tmp of its own: another test's display would take the freed number.
  if (testsupport::RanInOwnNamespaces()) return;
  ASSERT_TRUE(testsupport::MountSmallDisk("/tmp", 1 << 20));
  std::vector<fs::path> made;
  {
    testsupport::VirtualDisplay display;
    ASSERT_FALSE(display.number().empty());
    const fs::path socket = "/tmp/.X11-unix/X" + display.number();
    ASSERT_TRUE(fs::exists(socket)) << socket;
    made.push_back(socket);
    const fs::path lock = "/tmp/.X" + display.number() + "-lock";
    if (fs::exists(lock)) made.push_back(lock);  // a server may do without one
  }
  for (const auto& file : made) EXPECT_FALSE(fs::exists(file)) << file << " left behind";
}

}  // namespace
