// The shared fake's devices come from the environment of the program it is loaded into.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "virtual_usb.h"

namespace fakeusb1 {

// FAKEUSB1_DEVICES: a comma-separated list of "iphone", "iphone-qt" (already
// switched into its screen-capture configuration), "iphone-qt-stuck" (the
// same, but its bulk OUT endpoint never takes data) and "keyboard".
void SetupFromEnvironment() {
  const char* list = std::getenv("FAKEUSB1_DEVICES");
  if (!list) return;
  std::stringstream ss(list);
  std::string name;
  while (std::getline(ss, name, ',')) {
    if (name == "iphone") Bus::Get().Plug(IphoneSpec());
    if (name == "iphone-qt" || name == "iphone-qt-stuck") {
      auto spec = IphoneSpec();
      spec.qtModeAtStart = true;
      Bus::Get().Plug(spec)->stallOut = name == "iphone-qt-stuck";
    }
    if (name == "keyboard") Bus::Get().Plug(KeyboardSpec());
  }
}

// FAKEUSB1_TRACE: a file that gets one line for each library call of note.
void Trace(const char* line) {
  const char* path = std::getenv("FAKEUSB1_TRACE");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

}  // namespace fakeusb1
