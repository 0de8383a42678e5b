/*
 * Builds H.264 test clips with ffmpeg and cuts them into the pieces that decoder tests need.
 * MakeH264Clip keeps one clip per option set in the process. Make finds or encodes the clip files
 * in a folder shared by the test run and reads the avcC box out of the MP4 copy. It then splits
 * the raw Annex B stream into NAL units with SplitAnnexB and groups them into access units with
 * GroupAccessUnits. Finally it rewraps each unit in both Annex B and length-prefixed form.
 */
#include "support/h264_clip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

ByteVec ReadAll(const fs::path& path) {
  std::string s = ReadFile(path);
  return ByteVec(s.begin(), s.end());
}

// Walks MP4 boxes down moov/trak/mdia/minf/stbl/stsd/avc1 to the avcC box.
bool FindAvcC(const uint8_t* p, size_t n, ByteVec* out) {
  size_t pos = 0;
  while (pos + 8 <= n) {
    // A box header is a big-endian 32-bit size that counts the header itself, followed by a
    // four-letter type.
    uint64_t size = BigEndian32(p + pos);
    std::string type(reinterpret_cast<const char*>(p + pos + 4), 4);
    size_t header = 8;
    // Size 1 means a 64-bit size follows the type. When fewer than 16 bytes remain, the size stays
    // 1, fails the check below, and the walk ends.
    if (size == 1 && pos + 16 <= n) {
      size = (uint64_t{BigEndian32(p + pos + 8)} << 32) | BigEndian32(p + pos + 12);
      header = 16;
    } else if (size == 0) {
      // Size 0 makes the box run to the end of the buffer.
      size = n - pos;
    }
    // A size past the buffer, or smaller than its own header, ends the walk before anything is
    // read out of range.
    if (size < header || size > n - pos) return false;
    const uint8_t* body = p + pos + header;
    size_t bodyLength = size - header;
    if (type == "avcC") {
      out->assign(body, body + bodyLength);
      return true;
    }
    // Only the container boxes on the path to avcC are entered; every other box is stepped over by
    // its size.
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
      if (FindAvcC(body, bodyLength, out)) return true;
    } else if (type == "stsd" && bodyLength > 8) {
      if (FindAvcC(body + 8, bodyLength - 8, out)) return true;  // version, flags, entry count
    } else if (type == "avc1" && bodyLength > 78) {
      if (FindAvcC(body + 78, bodyLength - 78, out)) return true;  // visual sample entry fields
    }
    pos += size;
  }
  return false;
}

std::string Key(const H264ClipOptions& o) {
  // One key per option set serves as both the cache key and the folder name. For example, 30
  // frames of 640x360 at 30 fps with one slice, gop 0 and no B-frames give
  // f30_640x360_r30_s1_g0_b0.
  return fmt::format("f{}_{}x{}_r{}_s{}_g{}_b{}", o.frames, o.width, o.height, o.fps, o.slices, o.gop,
                     o.noBFrames ? 0 : 1);
}

// Runs ffmpeg; fails the test on error.
void Ffmpeg(const std::vector<std::string>& args) {
  std::string ffmpeg = platform::LookPath("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg not found";
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(ffmpeg, all);
  ASSERT_EQ(r.status, 0) << r.err;
}

// One folder per test run: the test programs that ctest starts share their
// parent, so they share the clips it made. Folders of runs long gone are pruned.
fs::path RunFolder() {
  // The uid in the prefix keeps the folders of different users apart in a shared temp folder.
  const std::string prefix = fmt::format("corvane-h264-{}-", getuid());
  fs::path tmp = fs::temp_directory_path();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), ec);
    // Folders older than six hours are removed, and errors from the time lookup or the removal are
    // ignored.
    if (!ec && age > std::chrono::hours(6)) fs::remove_all(entry.path(), ec);
  }
  // The folder is named by the parent's pid, so test programs started by the same ctest land in
  // one folder.
  return tmp / (prefix + std::to_string(getppid()));
}

void Make(const H264ClipOptions& o, H264Clip* clip) {
  fs::path dir = RunFolder() / Key(o);
  fs::create_directories(dir);
  fs::path annexB = dir / "clip.h264", mp4 = dir / "clip.mp4";
  // Both files must be present; if either one is missing, both are made again.
  if (!fs::exists(annexB) || !fs::exists(mp4)) {
    // Made under unique names, then renamed: another test program may be making the same clip.
    std::string tag = fmt::format(".{}", getpid());
    fs::path tmpAnnexB = dir / ("clip" + tag + ".h264"), tmpMp4 = dir / ("clip" + tag + ".mp4");
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", fmt::format("testsrc=size={}x{}:rate={}", o.width, o.height, o.fps),
        "-frames:v", std::to_string(o.frames), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast",
        "-slices", std::to_string(o.slices)};
    if (o.noBFrames) args.insert(args.end(), {"-bf", "0"});
    if (o.gop > 0) args.insert(args.end(), {"-g", std::to_string(o.gop)});
    args.insert(args.end(), {"-f", "h264", tmpAnnexB.string()});
    ASSERT_NO_FATAL_FAILURE(Ffmpeg(args));
    ASSERT_NO_FATAL_FAILURE(Ffmpeg({"-r", std::to_string(o.fps), "-f", "h264", "-i", tmpAnnexB.string(), "-c",
                                    "copy", "-f", "mp4", tmpMp4.string()}));
    // rename replaces an existing file, so whichever program finishes last, a complete clip is
    // left in place.
    fs::rename(tmpMp4, mp4);
    fs::rename(tmpAnnexB, annexB);
  }
  clip->annexBPath = annexB.string();
  clip->mp4Path = mp4.string();
  clip->annexB = ReadAll(annexB);
  ByteVec mp4Bytes = ReadAll(mp4);
  ASSERT_TRUE(FindAvcC(mp4Bytes.data(), mp4Bytes.size(), &clip->avcC)) << "no avcC box in " << mp4;

  auto units = GroupAccessUnits(SplitAnnexB(clip->annexB));
  for (const auto& unit : units) {
    clip->accessUnitsAnnexB.push_back(ToAnnexB(unit));
    clip->accessUnitsAvcc.push_back(ToAvcc(unit));
    std::vector<int> types;
    for (const auto& nal : unit) {
      // The low five bits of a NAL's first byte are its type; only the first SPS (7) and the first
      // PPS (8) in the stream are kept.
      types.push_back(nal[0] & 0x1F);
      if ((nal[0] & 0x1F) == 7 && clip->sps.empty()) clip->sps = nal;
      if ((nal[0] & 0x1F) == 8 && clip->pps.empty()) clip->pps = nal;
    }
    clip->nalTypes.push_back(std::move(types));
  }
  // Every frame must become exactly one access unit; otherwise the grouping disagrees with the
  // encoder.
  ASSERT_EQ(static_cast<int>(units.size()), o.frames) << "access units found in " << annexB;
}

}  // namespace

std::vector<ByteVec> SplitAnnexB(const ByteVec& s) {
  std::vector<ByteVec> nals;
  size_t i = 0, start = 0;
  bool inNal = false;
  // finish closes the current NAL at end. Bytes before the first start code are never kept,
  // because inNal is still false then.
  auto finish = [&](size_t end) {
    // Trailing zero bytes belong to the next start code.
    while (end > start && s[end - 1] == 0) end--;
    if (inNal && end > start) nals.emplace_back(s.begin() + start, s.begin() + end);
  };
  while (i + 3 <= s.size()) {
    // Only the three-byte start code is matched. In 00 00 00 01, the leading zero is trimmed as a
    // trailing zero of the NAL before it.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
      inNal = true;
    } else {
      i++;
    }
  }
  finish(s.size());
  return nals;
}

std::vector<std::vector<ByteVec>> GroupAccessUnits(const std::vector<ByteVec>& nals) {
  std::vector<std::vector<ByteVec>> units;
  bool hasPicture = false;
  for (const auto& nal : nals) {
    int type = nal[0] & 0x1F;
    bool vcl = type == 1 || type == 5;
    // first_mb_in_slice is ue(v): 0 is the single bit 1.
    bool firstSlice = vcl && nal.size() > 1 && (nal[1] & 0x80);
    // A new unit starts at an access unit delimiter (9), at an SEI, SPS or PPS (6, 7, 8) after a
    // picture, or at a slice with first_mb_in_slice 0 after a picture. NALs before any picture
    // join the current unit.
    bool starts = type == 9 || ((type == 6 || type == 7 || type == 8) && hasPicture) || (firstSlice && hasPicture);
    if (units.empty() || starts) {
      units.emplace_back();
      hasPicture = false;
    }
    units.back().push_back(nal);
    if (vcl) hasPicture = true;
  }
  return units;
}

ByteVec ToAvcc(const std::vector<ByteVec>& nals) {
  ByteVec out;
  for (const auto& n : nals) {
    uint32_t len = static_cast<uint32_t>(n.size());
    // Each NAL gets a four-byte big-endian length in front of it.
    out.insert(out.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

ByteVec ToAnnexB(const std::vector<ByteVec>& nals) {
  ByteVec out;
  for (const auto& n : nals) {
    // Always writes a four-byte start code, even where the input used three.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

const H264Clip* MakeH264Clip(const H264ClipOptions& options) {
  // The lock is held across Make, so a clip is encoded only once per process even when several
  // threads ask for it together.
  static std::mutex mu;
  static std::map<std::string, H264Clip> made;
  std::lock_guard lock(mu);
  std::string key = Key(options);
  if (auto it = made.find(key); it != made.end()) return &it->second;
  H264Clip clip;
  Make(options, &clip);
  // A failed clip is not cached, so this call returns null and a later call tries again.
  if (::testing::Test::HasFatalFailure()) return nullptr;
  // std::map nodes never move, so the returned pointer stays valid for the rest of the program.
  return &made.emplace(key, std::move(clip)).first->second;
}

}  // namespace testsupport
