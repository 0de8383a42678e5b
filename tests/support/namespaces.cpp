/*
 * Checks for and makes the namespaces that process tests run in, through unshare run as a child.
 * RanInOwnNamespaces acts twice in one test body. In the outer run it starts this program again
 * under unshare, filtered to the current test, with an environment marker set. Inside, the marker
 * tells it to bring loopback up and let the test go on.
 */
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

// Set to "1" only in the rerun's environment; a non-empty value tells the inner run from the outer
// one.
constexpr const char* kInside = "CORVANE_TEST_IN_NAMESPACES";
// By its full name: some tests leave PATH to stand-ins alone.
constexpr const char* kUnshare = "/usr/bin/unshare";

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

::testing::AssertionResult NamespacesAllowed(const std::vector<std::string>& unshareFlags) {
  std::vector<std::string> args = unshareFlags;
  args.push_back("/bin/true");  // by its full name too
  // A command that does nothing, so status 0 means unshare could make the namespaces.
  auto r = RunProcess(kUnshare, args);
  if (r.status == 0) return ::testing::AssertionSuccess();
  while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
  return ::testing::AssertionFailure()
         << "this test needs namespaces that an ordinary user may make, and this machine refuses them (unshare "
         << Joined(unshareFlags) << ": " << (r.err.empty() ? "status " + std::to_string(r.status) : r.err)
         << "); allow unprivileged user namespaces (sysctl user.max_user_namespaces above 0, and "
            "kernel.unprivileged_userns_clone=1 where the kernel has it)";
}

bool BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  // The flags are read first and then OR'ed, so lo's other flags stay as they were; a failed read
  // skips the write.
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
  auto allowed = NamespacesAllowed(kOwnNamespaces);
  EXPECT_TRUE(allowed);
  if (!allowed) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self);
  // Process ids repeat across PID namespaces: files named by them (the shared
  // clip cache) get a temporary folder of their own.
  TempDir tmp;
  // With -f, unshare forks and the child runs this program in the new PID namespace; the filter
  // limits it to the current test.
  std::vector<std::string> args = kOwnNamespaces;
  args.insert(args.end(), {*self, "--gtest_filter=" + name});
  auto r = RunProcess(kUnshare, args, "", {{kInside, "1"}, {"TMPDIR", tmp.str()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Status 0 alone would also follow from a filter that matched no test, so the summary must
  // report one passed test.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return true;
}

}  // namespace testsupport
