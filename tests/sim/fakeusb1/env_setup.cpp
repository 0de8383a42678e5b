// The shared fake's devices come from the environment of the program it is loaded into.
#include <cstdlib>
#include <sstream>

#include "virtual_usb.h"

namespace fakeusb1 {

// FAKEUSB1_DEVICES: a comma-separated list of "iphone", "iphone-qt" (already
// switched into its screen-capture configuration) and "keyboard".
void SetupFromEnvironment() {
  const char* list = std::getenv("FAKEUSB1_DEVICES");
  if (!list) return;
  std::stringstream ss(list);
  std::string name;
  while (std::getline(ss, name, ',')) {
    if (name == "iphone") Bus::Get().Plug(IphoneSpec());
    if (name == "iphone-qt") {
      auto spec = IphoneSpec();
      spec.qtModeAtStart = true;
      Bus::Get().Plug(spec);
    }
    if (name == "keyboard") Bus::Get().Plug(KeyboardSpec());
  }
}

}  // namespace fakeusb1
