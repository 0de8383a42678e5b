#pragma once
// One Android capture from start to end: the phone is switched into
// accessory mode when needed, the accessory's bulk pipes are opened, the
// companion app is probed, and its frames are read: H.264 video and PCM audio
// go to a Sink, the phone's description to the Info hook (answered with the
// configuration from the Config hook), its log lines and stop notice to the log.
//
// Threads: Run and its capture loop run on the caller's thread (the
// application's capture thread); it starts one reader thread
// and joins it before it returns. Which thread calls what:
//   Sink::AndroidVideo, Sink::AndroidAudio   the reader thread
//   Hooks::Info, Hooks::Config               the reader thread
//   Hooks::Status("switching"/"phoneapp")    the caller's thread
//   Hooks::Status("streaming")               the reader thread
//   Hooks::Tick                              the caller's thread
// The last-frame time is the only datum the two threads share besides the
// device; the capture thread wakes a blocked read by aborting the pipes and
// closes the device only after the reader has ended. Both threads write to
// the OUT pipe (configuration frames, the stop frame), each frame in one write.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "aoa/accessory.h"
#include "screencapture/interfaces.h"
#include "util/bytes.h"
#include "util/error.h"

namespace aoa {

// A phone in accessory mode left the bus.
extern const util::Error ErrDisconnected;  // "android: phone disconnected"
// The app stopped mirroring, or sent nothing for too long after its first frame.
extern const util::Error ErrStopped;       // "android: mirroring was stopped on the phone"

// The phone's description (JSON name, maker, model, android, sdk, app, audio).
struct Info {
  std::string Name, Maker, Model, Android;
  int64_t SDK = 0;
  std::string App;
  bool Audio = false;
};

// Keys match without regard to case, the last of duplicates wins, null leaves
// a field as it was; nothing when the text is not an object or a value has the wrong type.
std::optional<Info> decodeInfo(std::span<const uint8_t> json);

// Where the media go. Each call gets a fresh copy that the receiver may keep.
class Sink {
 public:
  virtual ~Sink() = default;
  // 48 kHz 16-bit stereo PCM.
  virtual void AndroidAudio(const util::Bytes& payload) = 0;
  // One Annex-B access unit with the app's timestamp, passed on unchanged.
  virtual void AndroidVideo(const util::Bytes& data, int64_t timestamp, bool key, bool config) = 0;
};

// The application's callbacks, each optional (see the thread table above).
struct Hooks {
  std::function<void(const std::string&)> Status;  // "switching", "phoneapp", "streaming"
  std::function<void(::aoa::Info)> Info;
  std::function<std::string()> Config;  // the configuration JSON to send
  // After each tick whose checks let the capture go on: what a tick decided
  // not to do can only be known after it (tests wait for it).
  std::function<void()> Tick;
};

// The configuration sent when there is no Config hook.
inline constexpr const char* kDefaultConfig =
    R"({"maxSize":1920,"bitrate":12000000,"fps":60,"audio":true,"mutePhone":true})";

struct StreamTimings {
  SwitchTimings accessory;
  std::chrono::milliseconds tick{2000};              // checks for a gone accessory and for silence
  std::chrono::milliseconds silence{6000};           // no frame for longer than this after the first ends the capture
  std::chrono::milliseconds readRetry{50};           // after a passing read error
  std::chrono::milliseconds accessoryWait{12000};    // for the accessory after a switch
  std::chrono::milliseconds reannounceWait{1500};    // after the handshake to a phone whose app does not read
  std::chrono::milliseconds poll{20};                // how soon the capture thread sees the reader's end
};

// The largest number of read errors in a row that the capture outlives.
inline constexpr int kMaxReadErrors = 20;

// One capture. No error for a stop through `stop` (any message); ErrDisconnected,
// ErrStopped, "android: read: ..." or an error of the set-up otherwise.
util::Error Run(Sink& sink, const Hooks& hooks, screencapture::StopChannel& stop, const StreamTimings& t = {});

// Writes one host frame.
util::Error sendCmd(usbDev& dev, uint8_t kind, std::span<const uint8_t> payload);

}  // namespace aoa
