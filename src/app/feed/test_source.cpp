/*
 * Reads the video file, and an optional PCM file, named in the environment variable. It cuts the
 * video once into access units with key flags, then loops over them on a ticker. On each tick the
 * sink gets one unit and, when there is sound, one fixed-size chunk of PCM, until the stop channel
 * delivers.
 */
#include "app/feed/test_source.h"

#include <sstream>
#include <string>

#include "app/media/annexb.h"
#include "app/common/ticker.h"
#include "platform/file.h"
#include "platform/process_info.h"

namespace app {

namespace {

// Reads in 64 KiB pieces until Read returns 0. An open error is passed on as it is, and a negative
// count becomes an error naming the path.
util::Result<util::Bytes> ReadWholeFile(const std::string& path) {
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (f.err) return {{}, f.err};
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  for (;;) {
    long n = f.value.Read(buf, sizeof buf);
    if (n < 0) return {{}, util::Errorf("read {}: read error", path)};
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return {util::Bytes(std::move(data)), {}};
}

// Gives "a,b" as {"a","b"} and "a," as {"a"} only; an empty string gives no parts at all, which
// runFake makes up for.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

// The NAL type is in the low five bits: 1 is a non-IDR slice, 5 an IDR slice. nal must not be
// empty, which the caller checks.
bool IsSlice(std::span<const uint8_t> nal) {
  int type = nal[0] & 0x1F;
  return type == 1 || type == 5;
}

}  // namespace

fakeVideo groupAccessUnits(std::span<const uint8_t> annexB) {
  fakeVideo out;
  std::vector<uint8_t> current;
  bool hasSlice = false, key = false;
  // Pushes a unit and its flag together, so units and keys always keep the same length.
  auto close = [&] {
    out.units.emplace_back(std::move(current));
    out.keys.push_back(key);
    current.clear();
    hasSlice = key = false;
  };
  for (auto nal : splitAnnexB(annexB)) {
    if (nal.empty()) continue;
    bool slice = IsSlice(nal);
    // A slice with first_mb_in_slice 0 (its first bit set) starts a new picture.
    if (hasSlice && (!slice || (nal.size() >= 2 && (nal[1] & 0x80) != 0))) close();
    // Every NAL is written behind the 4-byte start code, whatever start code the file used.
    current.insert(current.end(), startCode.begin(), startCode.end());
    current.insert(current.end(), nal.begin(), nal.end());
    if (slice) {
      hasSlice = true;
      if ((nal[0] & 0x1F) == 5) key = true;
    }
  }
  // NAL units after the last slice, with no slice of their own, are dropped.
  if (hasSlice) close();
  return out;
}

util::Error runFake(avSink& sink, screencapture::StopChannel& stop, FakeSourceTimings timings) {
  auto paths = SplitCommas(platform::Getenv("TARVEX_FAKE"));
  // With the variable unset there is still a first path, so the open error of the empty path is
  // returned.
  if (paths.empty()) paths.emplace_back();
  auto video = ReadWholeFile(paths[0]);
  if (video.err) return video.err;
  util::Bytes audio;
  if (paths.size() > 1) {
    auto read = ReadWholeFile(paths[1]);
    // Shorter than one chunk: nothing whole to send, so no sound at all.
    if (!read.err && read.value.size() >= kFakeAudioChunk) audio = read.value;
  }
  fakeVideo material = groupAccessUnits(video.value);
  if (material.units.empty()) return util::Errorf("{}: no H.264 picture in the file", paths[0]);

  ticker tick(timings.tick);
  size_t i = 0, offset = 0;
  for (;;) {
    // Waits until the next tick's time; true means the stop channel delivered.
    if (stop.ReceiveUntil(tick.next())) return {};
    if (stop.Closed()) return {};
    size_t at = i % material.units.size();
    sink.onVideo(material.units[at], material.keys[at]);
    sink.CountFrame();
    if (!audio.empty()) {
      // Wraps before a chunk that would run past the end, so a shorter tail is never sent. For
      // example, with 8000 bytes the offsets are 0, 3200, then 0 again, since 6400 + 3200 > 8000.
      if (offset + kFakeAudioChunk > audio.size()) offset = 0;
      sink.onAudio(audio.Slice(offset, kFakeAudioChunk));
      offset += kFakeAudioChunk;
    }
    ++i;
    tick.advance();
  }
}

}  // namespace app
