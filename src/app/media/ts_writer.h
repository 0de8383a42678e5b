#pragma once
// A minimal MPEG transport stream multiplexer for the recorder: one program,
// one H.264 stream, constant program tables, one PES packet per access unit
// with a PCR in its first packet, and one file write per access unit.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/file.h"
#include "util/error.h"

namespace app {

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, no reflection, no final xor).
uint32_t crc32mpeg(std::span<const uint8_t> data);

// An adaptation field of `size` bytes (length byte excluded): the flags byte,
// `following`, then 0xFF stuffing.
std::vector<uint8_t> adaptation(size_t size, uint8_t flags, std::span<const uint8_t> following);

// Used by the recorder's writing thread only; not to be shared.
class tsWriter {
 public:
  // The writer neither owns nor closes the file.
  explicit tsWriter(const platform::File& f) : f_(f) {}

  // Writes the access unit (Annex-B) as one PES packet with the given PTS
  // (90 kHz), after the program tables when it is the first or a key frame.
  // The caller passes strictly rising PTS values. A failed write leaves none
  // of the frame in the file, which stays a whole number of packets.
  util::Error writeFrame(std::span<const uint8_t> accessUnit, bool key, int64_t pts);

  int64_t nframes() const { return nframes_; }

 private:
  void tables();
  void psi(uint16_t pid, std::span<const uint8_t> section);
  // Appends one 188-byte packet; `adapt` is the adaptation field without its
  // length byte (an empty one still gives the length byte 0).
  void packet(uint16_t pid, bool unitStart, std::optional<std::span<const uint8_t>> adapt,
              std::span<const uint8_t> payload);

  const platform::File& f_;
  std::map<uint16_t, uint8_t> cc_;
  int64_t nframes_ = 0;
  std::vector<uint8_t> buf_;
};

inline tsWriter newTSWriter(const platform::File& f) { return tsWriter(f); }

}  // namespace app
