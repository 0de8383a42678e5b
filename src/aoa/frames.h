#pragma once
// The companion app's frames. From the phone: "Qv", kind, flags (bit 0 key
// frame, bit 1 codec configuration), a little-endian u32 payload length of at
// most 32 MiB, a little-endian i64 timestamp, the payload. From the host:
// "Qv", kind, 0, a little-endian u32 length, the payload.
//
// FrameParser is single-threaded: the reader thread owns it.
#include <cstdint>
#include <span>
#include <vector>

namespace aoa {

enum FrameKind : uint8_t {
  kVideo = 1,
  kAudio = 2,
  kInfo = 3,
  kLog = 4,
  kStopped = 5,
  kConfig = 0x10,
  kStop = 0x12,
  kProbe = 0x13,
};

inline constexpr uint8_t kMagic0 = 0x51, kMagic1 = 0x76;
inline constexpr size_t kPhoneHeaderSize = 16;
inline constexpr size_t kHostHeaderSize = 8;
inline constexpr uint32_t kMaxPayload = 0x2000000;
inline constexpr uint8_t kFlagKey = 0x01, kFlagConfig = 0x02;

struct Frame {
  uint8_t kind = 0;
  uint8_t flags = 0;
  int64_t timestamp = 0;
  std::span<const uint8_t> payload;  // valid only during the parser's callback
};

// One host frame: header and payload in one buffer, for one write.
std::vector<uint8_t> hostFrame(uint8_t kind, std::span<const uint8_t> payload);

// Cuts the phone's byte stream into frames. Garbage, or a header whose length
// is implausible, costs one byte per step until the next magic; each byte is
// looked at once, and the rest is moved to the front once per Feed.
class FrameParser {
 public:
  // Appends the bytes and hands on every complete frame in order, until
  // `onFrame` returns false (the rest is then dropped).
  template <typename OnFrame>
  void Feed(std::span<const uint8_t> bytes, OnFrame&& onFrame) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    size_t pos = 0;
    Frame f;
    while (next(pos, f)) {
      if (!onFrame(f)) {
        buf_.clear();
        return;
      }
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos));
  }
  // Bytes kept for the next Feed.
  size_t Pending() const { return buf_.size(); }

 private:
  // The frame at `pos` or after it, skipping garbage; false when none is complete.
  bool next(size_t& pos, Frame& f) const;
  std::vector<uint8_t> buf_;
};

}  // namespace aoa
