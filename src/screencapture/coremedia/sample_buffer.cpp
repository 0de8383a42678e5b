/*
 * Parses one "sbuf" element into a CMSampleBuffer by walking its children, each an 8-byte header
 * (a length, then a four-character code at offset 4) followed by a payload, and storing each known
 * child in its own field. The array children stia and ssiz share a length check that refuses any
 * size other than 8 plus a whole number of entries. Every error returns the buffer with what was
 * stored before it, alongside the error. The two wrappers only fix the media type, which later
 * decides what String prints.
 */
#include "screencapture/coremedia/sample_buffer.h"

#include <fmt/format.h>

#include "screencapture/common/byte_order.h"
#include "screencapture/common/element.h"
#include "screencapture/common/fourcc.h"
#include "screencapture/common/hex_dump.h"
#include "screencapture/coremedia/nalu.h"
#include "util/format.h"

namespace screencapture::coremedia {
using namespace common;

namespace {

// An "opts" child is consumed as exactly this many bytes: an 8-byte header plus one 24-byte
// CMTime.
constexpr uint32_t kOptsLength = 32;
constexpr uint64_t kTimingInfoLength = 72;

// The remainder of (length − 8) by `entrySize`, as a signed number: negative
// for a length below 8. A length below 8 is refused even when the remainder
// happens to be 0, since it would give a negative count.
util::Error checkArrayLength(uint32_t length, int64_t entrySize, const char* text) {
  // The signed type keeps a short length from wrapping. Worked example with entrySize 4: length 22
  // gives payload 14 and remainder 2, which is refused; length 20 gives remainder 0, which is
  // accepted.
  int64_t payload = static_cast<int64_t>(length) - 8;
  int64_t remainder = payload % entrySize;
  // The C++ remainder takes the dividend's sign, so length 4 with entrySize 4 gives payload −4 and
  // remainder 0. It is replaced by −4 here so that the length is still refused.
  if (payload < 0 && remainder == 0) remainder = payload;
  if (remainder != 0) return util::Error(fmt::format(fmt::runtime(text), remainder));
  return {};
}

util::Result<std::vector<CMSampleTimingInfo>> parseStia(const util::Bytes& child, uint32_t length) {
  if (auto err = checkArrayLength(length, kTimingInfoLength, "error parsing stia, too many bytes: {}")) {
    return {{}, err};
  }
  // The check has passed, so length is at least 8 and the division is exact; for example, length
  // 152 gives n = 2.
  const size_t n = (length - 8) / kTimingInfoLength;
  std::vector<CMSampleTimingInfo> list(n);
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = child.data() + 8 + kTimingInfoLength * i;
    // The child holds all n entries, so each time has its 24 bytes.
    list[i].Duration = NewCMTimeFromBytes({p, 24}).value;
    list[i].PresentationTimeStamp = NewCMTimeFromBytes({p + 24, 24}).value;
    list[i].DecodeTimeStamp = NewCMTimeFromBytes({p + 48, 24}).value;
  }
  return {std::move(list), {}};
}

util::Result<std::vector<int64_t>> parseSampleSizeArray(const util::Bytes& child, uint32_t length) {
  if (auto err = checkArrayLength(length, 4, "error parsing samplesizearray, too many bytes: {}")) {
    return {{}, err};
  }
  const size_t n = (length - 8) / 4;
  std::vector<int64_t> sizes(n);
  // Each 32-bit entry is widened to int64_t; length 20 gives three sizes, at offsets 8, 12 and 16.
  for (size_t i = 0; i < n; i++) sizes[i] = ReadU32(child.data() + 8 + 4 * i);
  return {std::move(sizes), {}};
}

util::Error tooShort(uint32_t magic, uint32_t length) {
  return util::Errorf("invalid length for {}: {}, must be at least 8", FourCCName(magic), length);
}

}  // namespace

util::Result<CMSampleBuffer> NewCMSampleBufferFromBytes(const util::Bytes& data, uint32_t mediaType) {
  CMSampleBuffer sbuf;
  sbuf.MediaType = mediaType;
  auto header = ParseLengthAndMagic(data, FourCC("sbuf"));
  if (header.err) return {std::move(sbuf), header.err};
  util::Bytes rest = header.rest;
  // Every branch that does not return leaves a child of length at least 8, or 32 for opts. So rest
  // shrinks on each pass and the loop ends.
  while (!rest.empty()) {
    if (rest.size() < kElementHeaderLength) {
      return {std::move(sbuf),
              util::Errorf("sample buffer child needs 8 bytes but only received: {} bytes", rest.size())};
    }
    const uint32_t magic = ReadU32(rest.data() + 4);
    // opts is handled before the length check, so its own length field is never read or validated.
    if (magic == FourCC("opts")) {
      // Taken as 32 bytes whatever its length field says.
      auto time = NewCMTimeFromBytes(rest.span().subspan(8));
      if (time.err) return {std::move(sbuf), time.err};
      sbuf.OutputPresentationTimestamp = time.value;
      rest = rest.Slice(kOptsLength);
      continue;
    }
    const uint32_t length = ReadU32(rest.data());
    // A length larger than what remains is refused before slicing, so child always lies inside the
    // received bytes.
    if (length > rest.size()) {
      return {std::move(sbuf),
              util::Errorf("invalid length in header: {} but only received: {} bytes", length, rest.size())};
    }
    const util::Bytes child = rest.Slice(0, length);
    switch (magic) {
      case FourCC("stia"): {
        auto list = parseStia(child, length);
        if (list.err) return {std::move(sbuf), list.err};
        sbuf.SampleTimingInfoArray = std::move(list.value);
        break;
      }
      case FourCC("sdat"):
        // The payload after the header, possibly empty, becomes the sample data, and SetSampleData
        // also records that sdat was seen.
        if (length < 8) return {std::move(sbuf), tooShort(magic, length)};
        sbuf.SetSampleData(child.Slice(8));
        break;
      case FourCC("nsmp"):
        if (length != 12) return {std::move(sbuf), util::Errorf("invalid length for nsmp {}, should be 12", length)};
        sbuf.NumSamples = ReadU32(child.data() + 8);
        break;
      case FourCC("ssiz"): {
        auto sizes = parseSampleSizeArray(child, length);
        if (sizes.err) return {std::move(sbuf), sizes.err};
        sbuf.SampleSizes = std::move(sizes.value);
        break;
      }
      case FourCC("fdsc"): {
        if (length < 8) return {std::move(sbuf), tooShort(magic, length)};
        // The flag and the decoded value are stored before the error check, so a failed fdsc still
        // leaves HasFormatDescription true next to the error.
        sbuf.HasFormatDescription = true;
        auto fd = NewFormatDescriptorFromBytes(child);
        sbuf.FormatDescription = std::move(fd.value);
        if (fd.err) return {std::move(sbuf), fd.err};
        break;
      }
      case FourCC("satt"): {
        if (length < 8) return {std::move(sbuf), tooShort(magic, length)};
        // Unlike sary, the whole child, header included, is passed on with the satt marker. A
        // partial result is stored before the error is returned.
        auto dict = NewIndexDictFromBytesWithCustomMarker(child, FourCC("satt"));
        sbuf.Attachments = std::move(dict.value);
        if (dict.err) return {std::move(sbuf), dict.err};
        break;
      }
      case FourCC("sary"): {
        if (length < 8) return {std::move(sbuf), tooShort(magic, length)};
        // A damaged "sary" dictionary does not fail the buffer: what was read is kept.
        sbuf.Sary = NewIndexDictFromBytes(child.Slice(8)).value;
        break;
      }
      default:
        // Unlike the element header check, this error shows the code's four
        // bytes in wire order twice: as text and in hexadecimal.
        return {std::move(sbuf), util::Errorf("unknown magic type:{} (0x{}), cannot parse value {}",
                                              FourCCWireText(magic), util::Hex(rest.span().subspan(4, 4)),
                                              HexDumpCapped(rest))};
    }
    rest = rest.Slice(length);
  }
  return {std::move(sbuf), {}};
}

util::Result<CMSampleBuffer> NewCMSampleBufferFromBytesVideo(const util::Bytes& data) {
  return NewCMSampleBufferFromBytes(data, kMediaTypeVideo);
}
util::Result<CMSampleBuffer> NewCMSampleBufferFromBytesAudio(const util::Bytes& data) {
  return NewCMSampleBufferFromBytes(data, kMediaTypeSound);
}

std::string CMSampleTimingInfo::String() const {
  return fmt::format("{{Duration:{}, PresentationTS:{}, DecodeTS:{}}}", Duration.String(),
                     PresentationTimeStamp.String(), DecodeTimeStamp.String());
}

std::string CMSampleBuffer::String() const {
  std::string format = HasFormatDescription ? FormatDescription.String() : "none";
  if (MediaType == kMediaTypeVideo) {
    // Only the first timing entry is printed, and for audio only the first sample size; the arrays
    // are never printed whole.
    std::string timing = SampleTimingInfoArray.empty() ? "none" : SampleTimingInfoArray.front().String();
    return fmt::format("{{OutputPresentationTS:{}, NumSamples:{}, Nalus:{}, fdsc:{}, attach:{}, sary:{}, "
                       "SampleTimingInfoArray:{}}}",
                       OutputPresentationTimestamp.String(), NumSamples, GetNaluDetails(SampleData), format,
                       Attachments.String(), Sary.String(), timing);
  }
  std::string size = SampleSizes.empty() ? "none" : fmt::format("{}", SampleSizes.front());
  return fmt::format("{{OutputPresentationTS:{}, NumSamples:{}, SampleSize:{}, fdsc:{}}}",
                     OutputPresentationTimestamp.String(), NumSamples, size, format);
}

}  // namespace screencapture::coremedia
