#pragma once
// Process tests of the real program run in their own user, network and PID
// namespaces, so that port 8765, the process list and the loopback interface
// are theirs alone.
#include <cstddef>
#include <string>

namespace testsupport {

// In the outer run: runs the current test again inside fresh namespaces,
// checks that it passed there and returns true (the caller returns). Inside
// them: brings the loopback interface up and returns false (the caller goes on).
bool RanInOwnNamespaces();

// Inside a fresh network namespace: brings the loopback interface up.
bool BringLoopbackUp();

// Inside the namespaces of RanInOwnNamespaces (a mount namespace of its own):
// mounts a memory disk of `bytes` (whole pages) on the folder, which a full
// disk is made of. The programs of the test see it, running ones too.
bool MountSmallDisk(const std::string& folder, size_t bytes);

}  // namespace testsupport
