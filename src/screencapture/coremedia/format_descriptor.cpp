/*
 * Parses an "fdsc" element. After its header comes an "mdia" element with the media type. A sound
 * description then holds an "asbd" element with the audio format. Any other description holds a
 * "vdim" element (width and height), a "codc" element and an "extn" index-key dictionary. For
 * video, the SPS and PPS come from the avcC record under extension key 49, then key 105 of that
 * nested dictionary. Each Step helper returns its value with the bytes that follow, so each parser
 * feeds the next.
 */
#include "screencapture/coremedia/format_descriptor.h"

#include <fmt/format.h>

#include "screencapture/common/byte_order.h"
#include "screencapture/common/element.h"
#include "screencapture/common/fourcc.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace screencapture::coremedia {
using namespace common;

namespace {

constexpr uint32_t kVide = FourCC("vide");
constexpr uint32_t kSoun = FourCC("soun");
constexpr uint16_t kExtensionAvcDict = 49;
constexpr uint16_t kAvcC = 105;

// Holds a parsed value, the bytes after its element, and the error.
template <typename T>
struct Step {
  T value{};
  util::Bytes rest;
  util::Error err;
};

// An element of fixed length whose body is one 32-bit value (mdia, codc) or
// two (vdim).
Step<const uint8_t*> parseFixed(const util::Bytes& data, uint32_t magic, uint32_t expectedLength,
                                const char* lengthError) {
  auto header = ParseLengthAndMagic(data, magic);
  if (header.err) return {nullptr, {}, header.err};
  // The length must match exactly; for example, "vdim" must be 16 bytes.
  if (header.length != expectedLength) return {nullptr, {}, util::Error(fmt::format(fmt::runtime(lengthError), header.length))};
  // The value points at the body at offset 8, and the rest starts right after the element.
  return {data.data() + 8, data.Slice(expectedLength), {}};
}

Step<uint32_t> parseMediaType(const util::Bytes& data) {
  auto s = parseFixed(data, FourCC("mdia"), 12, "invalid length for media type: {}");
  if (s.err) return {0, {}, s.err};
  return {ReadU32(s.value), s.rest, {}};
}

struct Dimension {
  uint32_t width = 0, height = 0;
};
Step<Dimension> parseVideoDimension(const util::Bytes& data) {
  auto s = parseFixed(data, FourCC("vdim"), 16, "invalid length for video dimension: {}");
  if (s.err) return {{}, {}, s.err};
  return {{ReadU32(s.value), ReadU32(s.value + 4)}, s.rest, {}};
}

Step<uint32_t> parseCodec(const util::Bytes& data) {
  auto s = parseFixed(data, FourCC("codc"), 12, "invalid length for codec: {}");
  if (s.err) return {0, {}, s.err};
  return {ReadU32(s.value), s.rest, {}};
}

// Only the "asbd" element is read, and any bytes after it are ignored.
util::Result<FormatDescriptor> parseSoundFdsc(const util::Bytes& data) {
  auto asbd = ParseElement(data, FourCC("asbd"));
  if (asbd.err) return {{}, asbd.err};
  auto format = NewAudioStreamBasicDescriptionFromBytes(asbd.body);
  if (format.err) return {{}, format.err};
  FormatDescriptor fd;
  fd.MediaType = kSoun;
  fd.AudioStreamBasicDescription = format.value;
  return {std::move(fd), {}};
}

// Each lookup step tolerates a missing entry or a different value type. When any step fails, or
// the record is too short, it logs the failure and leaves SPS and PPS empty while the parse still
// succeeds.
void extractPPS(FormatDescriptor& fd) {
  const DictValue* avc = fd.Extensions.getValue(kExtensionAvcDict);
  const IndexKeyDict* avcDict = avc ? avc->As<IndexKeyDict>() : nullptr;
  const DictValue* record = avcDict ? avcDict->getValue(kAvcC) : nullptr;
  const util::Bytes* avcC = record ? record->As<util::Bytes>() : nullptr;
  ParameterSets sets = avcC ? ParameterSetsFromAvcC(*avcC) : ParameterSets{};
  if (!sets.found) {
    xlog::Error("FDSC did not contain PPS/SPS");
    return;
  }
  fd.SPS = sets.SPS;
  fd.PPS = sets.PPS;
}

util::Result<FormatDescriptor> parseVideoFdsc(const util::Bytes& data, int depth) {
  auto dim = parseVideoDimension(data);
  if (dim.err) return {{}, dim.err};
  auto codec = parseCodec(dim.rest);
  if (codec.err) return {{}, codec.err};
  // The extension dictionary sits one level below the dictionary holding the description; with no
  // holder (depth 0) it is level 1.
  auto extensions = detail::parseIndexDict(codec.rest, FourCC("extn"), depth + 1);
  if (extensions.err) return {{}, extensions.err};
  FormatDescriptor fd;
  fd.MediaType = kVide;
  fd.VideoDimensionWidth = dim.value.width;
  fd.VideoDimensionHeight = dim.value.height;
  fd.Codec = codec.value;
  fd.Extensions = std::move(extensions.value);
  extractPPS(fd);
  return {std::move(fd), {}};
}

}  // namespace

// The SPS length is big-endian at bytes 6 and 7, and the SPS starts at byte 8. One count byte
// follows, then the PPS length at 9 + spsLength and the PPS at 11 + spsLength. For example, with
// spsLength 4 and ppsLength 2, the SPS is bytes 8 to 11, the PPS length is at 13, the PPS starts
// at 15, and 17 bytes are needed.
ParameterSets ParameterSetsFromAvcC(const util::Bytes& avcC) {
  const uint64_t size = avcC.size();
  // Fewer than 8 bytes cannot hold the SPS length field.
  if (size < 8) return {};
  uint64_t spsLength = ReadU16BigEndian(avcC.data() + 6);
  uint64_t ppsLengthAt = 9 + spsLength;
  if (ppsLengthAt + 2 > size) return {};
  uint64_t ppsLength = ReadU16BigEndian(avcC.data() + ppsLengthAt);
  // The sums are computed in 64 bits, so lengths near 65535 cannot wrap.
  if (11 + spsLength + ppsLength > size) return {};
  return {avcC.Slice(8, spsLength), avcC.Slice(11 + spsLength, ppsLength), true};
}

namespace detail {
util::Result<FormatDescriptor> parseFormatDescriptor(const util::Bytes& data, int depth) {
  auto header = ParseLengthAndMagic(data, FourCC("fdsc"));
  if (header.err) return {{}, header.err};
  auto media = parseMediaType(header.rest);
  if (media.err) return {{}, media.err};
  // Any media type other than "soun" is parsed as video.
  if (media.value == kSoun) return parseSoundFdsc(media.rest);
  return parseVideoFdsc(media.rest, depth);
}
}  // namespace detail

util::Result<FormatDescriptor> NewFormatDescriptorFromBytes(const util::Bytes& data) {
  // A descriptor parsed on its own is not inside any dictionary.
  return detail::parseFormatDescriptor(data, 0);
}

std::string FormatDescriptor::String() const {
  if (MediaType == kVide) {
    // Codecs other than "avc1" are shown in hex.
    std::string codec = Codec == FourCC("avc1") ? "AVC-1" : fmt::format("Unknown({:x})", Codec);
    return fmt::format("fdsc:{{MediaType:{}, VideoDimension:({}x{}), Codec:{}, PPS:{}, SPS:{}, Extensions:{}}}",
                       "Video", VideoDimensionWidth, VideoDimensionHeight, codec, util::HexCapped(PPS), util::HexCapped(SPS),
                       Extensions.String());
  }
  std::string media = MediaType == kSoun ? "Sound" : fmt::format("Unknown({:x})", MediaType);
  return fmt::format("fdsc:{{MediaType:{}, AudioStreamBasicDescription: {}}}", media,
                     AudioStreamBasicDescription.String());
}

}  // namespace screencapture::coremedia
