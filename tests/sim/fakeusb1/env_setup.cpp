// The shared fake's devices come from the environment of the program it is loaded into.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "scripted_iphone.h"
#include "virtual_usb.h"

namespace fakeusb1 {

// FAKEUSB1_DEVICES: a comma-separated list of "iphone", "iphone-qt" (already
// switched into its screen-capture configuration), "iphone-qt-stuck" (the
// same, but its bulk OUT endpoint never takes data) and "keyboard".
namespace {

// With FAKE_IPHONE_CLIP set, the iPhone speaks the protocol and plays the clip.
void Converse(const std::shared_ptr<VirtualDevice>& dev) {
  const char* clip = std::getenv("FAKE_IPHONE_CLIP");
  if (!clip) return;
  sim::DeviceSide* peer = ScriptedIphone(clip).release();  // lives as long as the process
  if (!peer) return;
  dev->OnHostWrite([peer](uint8_t ep, const std::vector<uint8_t>& data) {
    if (ep == kQtOut) peer->HostWrite(data);
  });
  PumpForever(
      *peer, [] { return Bus::Get().ClaimedInterfaces() > 0; },
      [dev](const uint8_t* p, size_t n) { dev->Send(kQtIn, std::vector<uint8_t>(p, p + n)); });
}

}  // namespace

void SetupFromEnvironment() {
  const char* list = std::getenv("FAKEUSB1_DEVICES");
  if (!list) return;
  std::stringstream ss(list);
  std::string name;
  while (std::getline(ss, name, ',')) {
    if (name == "iphone") Converse(Bus::Get().Plug(IphoneSpec()));
    if (name == "iphone-qt" || name == "iphone-qt-stuck") {
      auto spec = IphoneSpec();
      spec.qtModeAtStart = true;
      auto dev = Bus::Get().Plug(spec);
      dev->stallOut = name == "iphone-qt-stuck";
      Converse(dev);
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
