#pragma once
// Rewrites an H.264 sequence parameter set so that its video usability
// information announces no frame reordering and a decoded picture buffer only
// as large as the reference frames need: decoders then show every picture as
// soon as it is decoded. Everything before the change is copied bit for bit.
#include <cstdint>
#include <span>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace app {

// A read past the last bit of the RBSP.
extern const util::Error ErrSPSOutOfData;
// An Exp-Golomb code with more than 31 leading zero bits.
extern const util::Error ErrSPSBadExpGolomb;
// A count above the limit the H.264 syntax sets for it (a damaged SPS).
extern const util::Error ErrSPSCountOutOfRange;

// Reads an RBSP most significant bit first.
class bitReader {
 public:
  explicit bitReader(std::span<const uint8_t> data) : data_(data) {}

  // The next n bits (n at most 32).
  util::Result<uint32_t> u(int n);
  // ue(v); fails on a read error or more than 31 leading zero bits.
  util::Result<uint32_t> ue();
  // se(v).
  util::Result<int32_t> se();

  int64_t pos = 0;  // bits consumed from the start

 private:
  std::span<const uint8_t> data_;
};

// Appends bits most significant first to a growing byte array.
class bitWriter {
 public:
  // The low n bits of v, most significant first; bits above bit 31 are 0.
  void put(uint32_t v, int n);
  void ue(uint32_t v);
  // The reader's bits [first, end), which it has already read successfully;
  // its position is left as it was.
  void copyBits(bitReader& r, int64_t first, int64_t end);

  std::vector<uint8_t> bytes;
  int64_t pos = 0;  // bits written
};

util::Error skipScalingList(bitReader& r, int size);
util::Error skipHRD(bitReader& r);

// NAL payload -> RBSP: drops the emulation-prevention bytes.
std::vector<uint8_t> unescapeRBSP(std::span<const uint8_t> payload);
// RBSP -> NAL payload: inserts 0x03 wherever the payload could otherwise
// imitate a start code.
std::vector<uint8_t> escapeRBSP(std::span<const uint8_t> rbsp);

// A new SPS NAL unit (header byte first) with the low-latency restriction.
util::Result<std::vector<uint8_t>> rewriteSPS(std::span<const uint8_t> sps);

// The rewritten SPS, or `nal` itself when it is no SPS or cannot be parsed.
util::Bytes lowLatencySPS(const util::Bytes& nal);

}  // namespace app
