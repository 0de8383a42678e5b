#pragma once
// One media unit as the device sends it: an "sbuf" element inside a FEED
// (video) or EAT! (audio) packet.
#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/coremedia/cmtime.h"
#include "screencapture/coremedia/dict.h"
#include "screencapture/coremedia/format_descriptor.h"
#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::coremedia {

struct CMSampleTimingInfo {
  CMTime Duration;
  CMTime PresentationTimeStamp;
  CMTime DecodeTimeStamp;
  std::string String() const;
};

constexpr uint32_t kMediaTypeVideo = 0x76696465;  // "vide"
constexpr uint32_t kMediaTypeSound = 0x736F756E;  // "soun"

// A value, passed by value to the consumer. SampleData and the byte values
// inside its dictionaries and format description are views of the received
// packet: copying the buffer copies no media bytes, and the packet's storage
// lives as long as any of them.
struct CMSampleBuffer {
  CMTime OutputPresentationTimestamp;
  FormatDescriptor FormatDescription;
  bool HasFormatDescription = false;
  int64_t NumSamples = 0;
  std::vector<CMSampleTimingInfo> SampleTimingInfoArray;
  // Video: H.264 NAL units each behind a 4-byte big-endian length (AVCC).
  // Audio: interleaved 16-bit little-endian stereo PCM.
  util::Bytes SampleData;
  bool hasSampleData = false;  // an "sdat" child was seen, even an empty one
  std::vector<int64_t> SampleSizes;
  IndexKeyDict Attachments;
  IndexKeyDict Sary;
  uint32_t MediaType = 0;  // set by the caller: "vide" for FEED, "soun" for EAT!

  bool HasSampleData() const { return hasSampleData; }
  void SetSampleData(util::Bytes data) {
    SampleData = std::move(data);
    hasSampleData = true;
  }
  std::string String() const;
};

// Parses one "sbuf" element; children are read to the end of the given bytes.
util::Result<CMSampleBuffer> NewCMSampleBufferFromBytes(const util::Bytes& data, uint32_t mediaType);
util::Result<CMSampleBuffer> NewCMSampleBufferFromBytesVideo(const util::Bytes& data);
util::Result<CMSampleBuffer> NewCMSampleBufferFromBytesAudio(const util::Bytes& data);

}  // namespace screencapture::coremedia
