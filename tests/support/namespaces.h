#pragma once
// Process tests of the real program run in their own user, network and PID
// namespaces, so that port 8765, the process list and the loopback interface
// are theirs alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// The flags of `unshare` that make the namespaces of a process test: root
// of its own user namespace, with network, PID and mount namespaces of its own.
inline const std::vector<std::string> kOwnNamespaces = {"-r", "-n", "-p", "-f", "--mount-proc"};

// Whether this machine lets an ordinary user make the namespaces that
// `unshare` makes with these flags. Where it does not, a test that needs them
// fails with the text this gives, which names what is missing: a check
// skipped for want of them would pass for one that ran.
::testing::AssertionResult NamespacesAllowed(const std::vector<std::string>& unshareFlags);

// In the outer run: runs the current test again inside fresh namespaces,
// checks that it passed there and returns true (the caller returns); it fails
// the test when the namespaces cannot be made. Inside them: brings the
// loopback interface up and returns false (the caller goes on).
bool RanInOwnNamespaces();

// Inside a fresh network namespace: brings the loopback interface up.
bool BringLoopbackUp();

// Inside the namespaces of RanInOwnNamespaces (a mount namespace of its own):
// mounts a memory disk of `bytes` (whole pages) on the folder, which a full
// disk is made of. The programs of the test see it, running ones too.
bool MountSmallDisk(const std::string& folder, size_t bytes);

}  // namespace testsupport
