#include "support/namespaces.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/process_info.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace testsupport {

namespace {

constexpr const char* kInside = "CORVANE_TEST_IN_NAMESPACES";

}  // namespace

bool BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

bool MountSmallDisk(const std::string& folder, size_t bytes) {
  std::string options = "size=" + std::to_string(bytes);
  return mount("none", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool RanInOwnNamespaces() {
  if (!platform::Getenv(kInside).empty()) {
    EXPECT_TRUE(BringLoopbackUp());
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self);
  // Process ids repeat across PID namespaces: files named by them (the shared
  // clip cache) get a temporary folder of their own.
  TempDir tmp;
  auto r = RunProcess("unshare", {"-r", "-n", "-p", "-f", "--mount-proc", *self, "--gtest_filter=" + name}, "",
                      {{kInside, "1"}, {"TMPDIR", tmp.str()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return true;
}

}  // namespace testsupport
