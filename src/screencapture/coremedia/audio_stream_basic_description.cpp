/*
 * Reads and writes the audio format record. Parsing takes nine fields from fixed offsets of a
 * 40-byte record. Serializing writes the 56-byte form: the same 40-byte layout with "lpcm" as the
 * format, followed by the sample rate twice more. The default is 16-bit stereo PCM at 48 kHz.
 */
#include "screencapture/coremedia/audio_stream_basic_description.h"

#include <fmt/format.h>

#include "screencapture/common/byte_order.h"
#include "screencapture/common/fourcc.h"

namespace screencapture::coremedia {
using namespace common;

util::Result<AudioStreamBasicDescription> NewAudioStreamBasicDescriptionFromBytes(std::span<const uint8_t> data) {
  // The length is checked first because the reads below reach byte 39.
  if (data.size() < kAudioStreamBasicDescriptionLength) {
    return {{}, util::Errorf("unexpected end of data: an audio format needs 40 bytes, got {}", data.size())};
  }
  const uint8_t* p = data.data();
  AudioStreamBasicDescription a;
  // The layout is an 8-byte sample rate at offset 0, then eight 32-bit fields at offsets 8 through
  // 36.
  a.SampleRate = ReadF64(p);
  a.FormatID = ReadU32(p + 8);
  a.FormatFlags = ReadU32(p + 12);
  a.BytesPerPacket = ReadU32(p + 16);
  a.FramesPerPacket = ReadU32(p + 20);
  a.BytesPerFrame = ReadU32(p + 24);
  a.ChannelsPerFrame = ReadU32(p + 28);
  a.BitsPerChannel = ReadU32(p + 32);
  a.Reserved = ReadU32(p + 36);
  return {a, {}};
}

void AudioStreamBasicDescription::SerializeAudioStreamBasicDescription(
    std::span<uint8_t, kSerializedAudioStreamBasicDescriptionLength> target) const {
  uint8_t* p = target.data();
  WriteF64(p, SampleRate);
  // The host always announces linear PCM, whatever FormatID holds.
  WriteU32(p + 8, FourCC("lpcm"));
  WriteU32(p + 12, FormatFlags);
  WriteU32(p + 16, BytesPerPacket);
  WriteU32(p + 20, FramesPerPacket);
  WriteU32(p + 24, BytesPerFrame);
  WriteU32(p + 28, ChannelsPerFrame);
  WriteU32(p + 32, BitsPerChannel);
  WriteU32(p + 36, Reserved);
  // The sample rate is repeated at offsets 40 and 48, filling bytes 40 to 55 of the 56-byte
  // target.
  WriteF64(p + 40, SampleRate);
  WriteF64(p + 48, SampleRate);
}

// Every field except FormatID is printed.
std::string AudioStreamBasicDescription::String() const {
  return fmt::format(
      "{{SampleRate:{:.6f},FormatFlags:{},BytesPerPacket:{},FramesPerPacket:{},BytesPerFrame:{},ChannelsPerFrame:{},"
      "BitsPerChannel:{},Reserved:{}}}",
      SampleRate, FormatFlags, BytesPerPacket, FramesPerPacket, BytesPerFrame, ChannelsPerFrame, BitsPerChannel,
      Reserved);
}

AudioStreamBasicDescription DefaultAudioStreamBasicDescription() {
  // Each frame is 4 bytes (2 channels of 16 bits) and each packet holds one frame, so
  // BytesPerPacket equals BytesPerFrame.
  return AudioStreamBasicDescription{
      .SampleRate = 48000.0,
      .FormatID = FourCC("lpcm"),
      .FormatFlags = 12,
      .BytesPerPacket = 4,
      .FramesPerPacket = 1,
      .BytesPerFrame = 4,
      .ChannelsPerFrame = 2,
      .BitsPerChannel = 16,
      .Reserved = 0,
  };
}

}  // namespace screencapture::coremedia
