#pragma once
// Reads back the recorder's MPEG-TS video file: the access units of PID 0x100
// with their PTS and random-access flags.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TsFrame {
  int64_t pts = -1;
  bool key = false;          // random_access_indicator of the first packet
  std::string data;          // the access unit (PES payload)
};

// Empty when the file cannot be read; a malformed packet ends the reading.
std::vector<TsFrame> ReadRecorderTs(const std::string& path);

}  // namespace testsupport
