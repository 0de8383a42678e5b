#pragma once
// The format description a sample buffer may carry: video dimensions, codec,
// extension dictionary and the H.264 parameter sets, or the audio format.
#include <cstdint>
#include <string>

#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/dict.h"
#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::coremedia {

struct FormatDescriptor {
  uint32_t MediaType = 0;  // "vide" or "soun"
  uint32_t VideoDimensionWidth = 0;
  uint32_t VideoDimensionHeight = 0;
  uint32_t Codec = 0;  // "avc1" for H.264
  IndexKeyDict Extensions;
  util::Bytes PPS;  // one NAL unit without start code or length; empty when none was found
  util::Bytes SPS;
  coremedia::AudioStreamBasicDescription AudioStreamBasicDescription;

  std::string String() const;
};

// Parses one whole "fdsc" element (from its length field to its end).
util::Result<FormatDescriptor> NewFormatDescriptorFromBytes(const util::Bytes& data);

// The first sequence and picture parameter sets of an avcC record. A record
// shorter than the lengths it declares yields no sets.
struct ParameterSets {
  util::Bytes SPS;
  util::Bytes PPS;
  bool found = false;
};
ParameterSets ParameterSetsFromAvcC(const util::Bytes& avcC);

namespace detail {
// `depth` is the nesting level of the dictionary that holds the description
// (0 for none); its extension dictionary is one level deeper.
util::Result<FormatDescriptor> parseFormatDescriptor(const util::Bytes& data, int depth);
}  // namespace detail

}  // namespace screencapture::coremedia
