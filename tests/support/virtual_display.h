#pragma once
// A virtual X display (Xvfb) for as long as the object lives. Its end asks
// the server to end and waits for it, so that the server removes what it
// made (its socket in /tmp/.X11-unix and its lock in /tmp): a killed one
// leaves them behind. One that does not end within the wait limit is killed.
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace testsupport {

class VirtualDisplay {
 public:
  // `screen` as Xvfb's -screen takes it; `extraArgs` follow the usual ones.
  explicit VirtualDisplay(const std::string& screen = "1920x1080x24", const std::vector<std::string>& extraArgs = {});
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The display's number, empty when the server did not start.
  const std::string& number() const { return number_; }
  // The value of DISPLAY, empty when the server did not start.
  std::string name() const { return number_.empty() ? "" : ":" + number_; }

 private:
  std::unique_ptr<platform::ChildProcess> xvfb_;
  std::string number_;
};

}  // namespace testsupport
