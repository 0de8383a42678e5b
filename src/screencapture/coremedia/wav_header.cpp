/*
 * Builds the 44-byte RIFF/WAVE header for 16-bit stereo PCM at 48 kHz, with the data length in
 * both size fields, and writes it at the start of a file.
 */
#include "screencapture/coremedia/wav_header.h"

#include <cstring>
#include <string_view>

#include "screencapture/common/byte_order.h"

namespace screencapture::coremedia {
using namespace common;

namespace {
constexpr uint16_t kChannels = 2;
constexpr uint32_t kSampleRate = 48000;
constexpr uint16_t kBitsPerSample = 16;

// Saturates instead of wrapping: 2^32 gives 0xFFFFFFFF, not 0.
uint32_t ClampToU32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
}  // namespace

util::Result<std::vector<uint8_t>> GetWavHeaderBytes(uint64_t dataLength) {
  std::vector<uint8_t> h(kWavHeaderLength);
  uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes, that is, the 36 remaining header bytes
  // plus the data; 1,000 data bytes give 1,036.
  WriteU32(p + 4, ClampToU32(dataLength + 36));
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  WriteU32(p + 16, 16);
  // The fmt chunk is 16 bytes long, and format tag 1 means integer PCM.
  WriteU16(p + 20, 1);
  WriteU16(p + 22, kChannels);
  WriteU32(p + 24, kSampleRate);
  // The byte rate is 48000 × 2 × 16 / 8 = 192,000, and the block align below is 2 × 2 = 4 bytes
  // per frame.
  WriteU32(p + 28, kSampleRate * kChannels * kBitsPerSample / 8);
  WriteU16(p + 32, kChannels * (kBitsPerSample / 8));
  WriteU16(p + 34, kBitsPerSample);
  std::memcpy(p + 36, "data", 4);
  WriteU32(p + 40, ClampToU32(dataLength));
  return {std::move(h), {}};
}

util::Error WriteWavHeader(uint64_t dataLength, const platform::File& file) {
  auto header = GetWavHeaderBytes(dataLength);
  if (header.err) return header.err;
  return file.WriteAt(std::string_view(reinterpret_cast<const char*>(header.value.data()), header.value.size()), 0);
}

}  // namespace screencapture::coremedia
