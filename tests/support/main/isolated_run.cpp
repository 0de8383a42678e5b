// Runs a test command that is not a test program of its own (a Node test
// run) the way the test programs run: with a home of its own and, after
// --own-namespaces, as root of its own user, network, PID and mount
// namespaces with the loopback interface up, so that port 8765 and the
// process list are its alone.
//
//   isolated_run [--own-namespaces] PROGRAM [ARGUMENTS...]
//
// Ends with the command's status; 1 when the namespaces cannot be made.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/process_info.h"
#include "support/namespaces.h"
#include "support/own_home.h"

namespace {

constexpr const char* kInside = "--inside-own-namespaces";

// The command's status.
int Run(const std::vector<std::string>& command) {
  platform::ChildSpec spec;
  spec.program = command[0];
  spec.args.assign(command.begin() + 1, command.end());
  auto started = platform::ChildProcess::Start(spec);
  if (started.err) {
    std::fprintf(stderr, "isolated_run: %s\n", started.err.Message().c_str());
    return 127;
  }
  return started.value->Wait();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> command(argv + 1, argv + argc);
  if (!command.empty() && command[0] == kInside) {
    if (!testsupport::BringLoopbackUp()) {
      std::fprintf(stderr, "isolated_run: the loopback interface did not come up\n");
      return 1;
    }
    return Run({command.begin() + 1, command.end()});
  }
  const bool ownNamespaces = !command.empty() && command[0] == "--own-namespaces";
  if (ownNamespaces) command.erase(command.begin());
  if (command.empty()) {
    std::fprintf(stderr, "usage: isolated_run [--own-namespaces] PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  testsupport::OwnHome home;
  if (!ownNamespaces) return Run(command);
  if (auto allowed = testsupport::NamespacesAllowed(testsupport::kOwnNamespaces); !allowed) {
    std::fprintf(stderr, "%s\n", allowed.message());
    return 1;
  }
  auto self = platform::ExecutablePath();
  if (!self) {
    std::fprintf(stderr, "isolated_run: cannot tell its own path\n");
    return 1;
  }
  std::vector<std::string> inside = {"unshare"};
  inside.insert(inside.end(), testsupport::kOwnNamespaces.begin(), testsupport::kOwnNamespaces.end());
  inside.insert(inside.end(), {*self, kInside});
  inside.insert(inside.end(), command.begin(), command.end());
  return Run(inside);
}
