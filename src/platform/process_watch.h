#pragma once
// Waiting for a child to end without collecting it, so that its owner may
// still signal it safely (the id stays taken until the owner collects it).
namespace platform {

void WaitForExitKeepingIt(int pid);

}  // namespace platform
