#pragma once
// The audio format record (40 bytes on the wire) and its 56-byte form that
// the host sends in its audio description.
#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

namespace screencapture::coremedia {

constexpr size_t kAudioStreamBasicDescriptionLength = 40;
constexpr size_t kSerializedAudioStreamBasicDescriptionLength = 56;

struct AudioStreamBasicDescription {
  double SampleRate = 0;
  uint32_t FormatID = 0;
  uint32_t FormatFlags = 0;
  uint32_t BytesPerPacket = 0;
  uint32_t FramesPerPacket = 0;
  uint32_t BytesPerFrame = 0;
  uint32_t ChannelsPerFrame = 0;
  uint32_t BitsPerChannel = 0;
  uint32_t Reserved = 0;

  // Writes the 56-byte form into the first 56 bytes of `target`.
  void SerializeAudioStreamBasicDescription(std::span<uint8_t, kSerializedAudioStreamBasicDescriptionLength> target) const;
  std::string String() const;

  bool operator==(const AudioStreamBasicDescription&) const = default;
};

// Reads the first 40 bytes; more are ignored.
util::Result<AudioStreamBasicDescription> NewAudioStreamBasicDescriptionFromBytes(std::span<const uint8_t> data);

// 16-bit stereo PCM at 48 kHz: the host's own format.
AudioStreamBasicDescription DefaultAudioStreamBasicDescription();

}  // namespace screencapture::coremedia
