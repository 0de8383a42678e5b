#pragma once
// H.264 clips made at test time with ffmpeg's libx264 (never downloaded),
// split into access units, in Annex-B form and in AVCC form (each NAL unit
// behind a 4-byte big-endian length), with the avcC record that ffmpeg's MP4
// muxer writes for the same stream.
//
// A clip is made once per set of options and test run, and cached in a
// folder under the system temp folder that the test programs of one ctest run
// share (files appear by atomic rename, so parallel tests never see half a clip).
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using ByteVec = std::vector<uint8_t>;

struct H264ClipOptions {
  int frames = 10;
  int width = 320;
  int height = 240;
  int fps = 30;
  int slices = 1;          // slices per picture
  int gop = 0;             // key frame interval; 0: libx264's default
  bool noBFrames = true;   // "-bf 0": decode order equals display order
};

struct H264Clip {
  std::string annexBPath;  // the raw stream
  std::string mp4Path;     // the same stream muxed into MP4
  ByteVec annexB;
  std::vector<ByteVec> accessUnitsAnnexB;  // each NAL behind 00 00 00 01
  std::vector<ByteVec> accessUnitsAvcc;    // each NAL behind its 4-byte length
  std::vector<std::vector<int>> nalTypes;  // per access unit, the NAL unit types in order
  ByteVec avcC;                            // AVCDecoderConfigurationRecord from the MP4
  ByteVec sps, pps;                        // the first type-7 and type-8 NAL units of the Annex-B stream
};

// Makes (or reuses) the clip; fails the calling test with a fatal assertion
// when ffmpeg is missing or fails, so call it through ASSERT_NO_FATAL_FAILURE
// or check the returned pointer.
const H264Clip* MakeH264Clip(const H264ClipOptions& options = {});

// The NAL units of an Annex-B stream (3- or 4-byte start codes), without start codes.
std::vector<ByteVec> SplitAnnexB(const ByteVec& stream);
// Groups NAL units into access units (a new one starts at an AUD, or at SPS,
// PPS, SEI or a first slice once the current unit holds a picture).
std::vector<std::vector<ByteVec>> GroupAccessUnits(const std::vector<ByteVec>& nals);
ByteVec ToAvcc(const std::vector<ByteVec>& nals);
ByteVec ToAnnexB(const std::vector<ByteVec>& nals);

}  // namespace testsupport
