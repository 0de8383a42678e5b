/*
 * Walks the file in 188-byte packets and keeps those of PID 0x100. It gathers each PES from a
 * packet with payload_unit_start set up to the next such packet. flush keeps a gathered PES whose
 * header carries a PTS only.
 */
#include "support/recorder_ts_reader.h"

#include "support/temp_dir.h"

namespace testsupport {

namespace {

int64_t DecodePts(const uint8_t* p) {
  // Rebuilds the 33-bit PTS from five bytes, dropping the marker bits: 3 bits, then 15, then 15.
  return (static_cast<int64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<int64_t>(p[1]) << 22) |
         (static_cast<int64_t>(p[2] >> 1) << 15) | (static_cast<int64_t>(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace

std::vector<TsFrame> ReadRecorderTs(const std::string& path) {
  std::string file = ReadFile(path);
  std::vector<TsFrame> frames;
  std::string pes;
  bool key = false;
  auto flush = [&] {
    // A flags byte of 0x80 means PTS without DTS, so the header holds 9 bytes plus 5 PTS bytes and
    // the payload starts at 14.
    if (pes.size() >= 14 && static_cast<uint8_t>(pes[7]) == 0x80) {
      frames.push_back({DecodePts(reinterpret_cast<const uint8_t*>(pes.data()) + 9), key, pes.substr(14)});
    }
    pes.clear();
  };
  for (size_t off = 0; off + 188 <= file.size(); off += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data()) + off;
    if (p[0] != 0x47) break;
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid != 0x100) continue;
    bool start = p[1] & 0x40;
    size_t at = 4;
    bool randomAccess = false;
    // An adaptation field moves the payload start by its length byte. Its flag byte's 0x40 is the
    // random-access indicator.
    if (p[3] & 0x20) {
      size_t len = p[4];
      if (len > 0) randomAccess = p[5] & 0x40;
      at = 5 + len;
      if (at > 188) break;
    }
    if (start) {
      flush();
      key = randomAccess;
    }
    pes.append(reinterpret_cast<const char*>(p) + at, 188 - at);
  }
  flush();
  return frames;
}

}  // namespace testsupport
