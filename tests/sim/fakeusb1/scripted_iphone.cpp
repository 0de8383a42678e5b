/*
 * Turns a clip file into a scripted device side and feeds its output to the host. ScriptedIphone
 * reads the whole file and scripts the opening messages, then one video frame and one frame of
 * sound per access unit; PumpForever waits for ready(), then keeps passing each chunk read to
 * send.
 */
#include "scripted_iphone.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace fakeusb1 {
namespace {

uint32_t U32At(const std::vector<uint8_t>& b, size_t& at) {
  // Past the end it gives 0 and leaves at unchanged, so a cut file yields zero lengths and counts.
  if (at + 4 > b.size()) return 0;
  uint32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  at += 4;
  return v;
}

std::vector<uint8_t> Take(const std::vector<uint8_t>& b, size_t& at, size_t n) {
  // Clamped to what remains, so a length past the end gives a shorter or empty vector.
  n = std::min(n, b.size() - std::min(at, b.size()));
  std::vector<uint8_t> out(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
  at += n;
  return out;
}

}  // namespace

std::unique_ptr<sim::DeviceSide> ScriptedIphone(const std::string& clipPath) {
  std::ifstream in(clipPath, std::ios::binary);
  std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  if (b.size() < 4 || std::string(b.begin(), b.begin() + 4) != "VIP1") return nullptr;
  size_t at = 4;
  sim::DeviceSide::Options options;
  options.avcC = Take(b, at, U32At(b, at));
  uint32_t fps = U32At(b, at);
  uint32_t count = U32At(b, at);
  if (fps == 0) return nullptr;
  sim::Script script;
  script.Ping().Cwpa().Afmt().Cvrp().Clok().Time();
  // At 30 fps: 1600 samples, 6400 filler bytes, and frame times 0, 20, 40 from i*600/fps.
  const uint32_t samples = 48000 / fps;
  std::vector<uint8_t> pcm(samples * 4);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<uint8_t>(i * 13);
  for (uint32_t i = 0; i < count; i++) {
    script.Feed(Take(b, at, U32At(b, at)), i == 0, uint64_t{i} * 600 / fps, 600);
    script.Eat(pcm, uint64_t{i} * samples);
  }
  return std::make_unique<sim::DeviceSide>(script, options);
}

void PumpForever(sim::DeviceSide& device, std::function<bool()> ready,
                 std::function<void(const uint8_t*, size_t)> send) {
  // device is held by reference and the thread never ends, so the device must live for the rest of
  // the process.
  std::thread([&device, ready = std::move(ready), send = std::move(send)] {
    while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<uint8_t> buf(65536);
    for (;;) {
      size_t n = device.Read(buf.data(), buf.size(), std::chrono::milliseconds(200));
      if (n > 0) send(buf.data(), n);
    }
  }).detach();
}

}  // namespace fakeusb1
