/*
 * Muxes H.264 into MPEG-TS: writeFrame emits the PAT and PMT through psi before the first and
 * every key frame, then cuts the PES packet into 188-byte packets through packet, which keeps a
 * continuity counter per PID. Packets gather in buf_ and go to the file in one WriteWhole per
 * access unit, after which buf_ is emptied whatever the result.
 */
#include "app/media/ts_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace app {

namespace {

constexpr size_t kPacketSize = 188;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x0100;
constexpr int64_t kPcrLead = 9000;  // 100 ms at 90 kHz
constexpr size_t kPesHeaderSize = 14;

// Built once, at compile time.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  // Each entry is its index shifted into the top byte and run through eight polynomial division
  // steps, so crc32mpeg handles a whole byte per lookup.
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> crcTable = makeCrcTable();

constexpr std::array<uint8_t, 12> kPatSection = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                                 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
constexpr std::array<uint8_t, 17> kPmtSection = {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                                                 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};

// Spreads the 33-bit timestamp over five bytes in groups of 3, 15 and 15 bits, each group followed
// by a marker bit set to 1.
void encodePTS(int64_t pts, uint8_t* out) {
  const uint64_t p = static_cast<uint64_t>(pts);
  out[0] = static_cast<uint8_t>(0x21 | ((p >> 29) & 0x0E));
  out[1] = static_cast<uint8_t>(p >> 22);
  out[2] = static_cast<uint8_t>(((p >> 14) & 0xFE) | 1);
  out[3] = static_cast<uint8_t>(p >> 7);
  out[4] = static_cast<uint8_t>(((p << 1) & 0xFE) | 1);
}

// The 33-bit base fills the first 32 bits and the top bit of the fifth byte; the bits after it are
// six reserved ones and a zero extension.
std::array<uint8_t, 6> encodePCR(int64_t base) {
  const uint64_t b = static_cast<uint64_t>(base);
  return {static_cast<uint8_t>(b >> 25), static_cast<uint8_t>(b >> 17), static_cast<uint8_t>(b >> 9),
          static_cast<uint8_t>(b >> 1), static_cast<uint8_t>(((b << 7) & 0x80) | 0x7E), 0x00};
}

}  // namespace

uint32_t crc32mpeg(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = (crc << 8) ^ crcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

std::vector<uint8_t> adaptation(size_t size, uint8_t flags, std::span<const uint8_t> following) {
  std::vector<uint8_t> field(std::max<size_t>(size, 1), 0xFF);
  field[0] = flags;
  std::copy_n(following.begin(), std::min(following.size(), field.size() - 1), field.begin() + 1);
  return field;
}

void tsWriter::packet(uint16_t pid, bool unitStart, std::optional<std::span<const uint8_t>> adapt,
                      std::span<const uint8_t> payload) {
  std::array<uint8_t, kPacketSize> p{};
  // std::map creates a zero counter on a PID's first packet; only the low four bits are written,
  // so it wraps after 15.
  uint8_t& counter = cc_[pid];
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(((pid >> 8) & 0x1F) | (unitStart ? 0x40 : 0));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>((adapt ? 0x30 : 0x10) | (counter & 0x0F));
  counter++;
  size_t header = 4;
  if (adapt) {
    const size_t len = std::min(adapt->size(), kPacketSize - 5);
    p[4] = static_cast<uint8_t>(len);
    std::copy_n(adapt->begin(), len, p.begin() + 5);
    header = 5 + len;
  }
  std::copy_n(payload.begin(), std::min(payload.size(), kPacketSize - header), p.begin() + header);
  buf_.insert(buf_.end(), p.begin(), p.end());
}

void tsWriter::psi(uint16_t pid, std::span<const uint8_t> section) {
  std::array<uint8_t, kPacketSize - 4> payload;
  payload.fill(0xFF);
  payload[0] = 0x00;  // pointer_field
  std::copy(section.begin(), section.end(), payload.begin() + 1);
  // The CRC covers the section only, not the pointer field, and follows it directly; the rest of
  // the packet stays 0xFF.
  const uint32_t crc = crc32mpeg(section);
  uint8_t* tail = payload.data() + 1 + section.size();
  tail[0] = static_cast<uint8_t>(crc >> 24);
  tail[1] = static_cast<uint8_t>(crc >> 16);
  tail[2] = static_cast<uint8_t>(crc >> 8);
  tail[3] = static_cast<uint8_t>(crc);
  packet(pid, true, std::nullopt, payload);
}

void tsWriter::tables() {
  psi(kPatPid, kPatSection);
  psi(kPmtPid, kPmtSection);
}

util::Error tsWriter::writeFrame(std::span<const uint8_t> accessUnit, bool key, int64_t pts) {
  if (nframes_ == 0 || key) tables();
  nframes_++;

  // The PES packet is its 14-byte header followed by the access unit; the
  // first transport packet always holds the whole header, so only its
  // payload is gathered here and the rest is cut from the access unit itself.
  std::array<uint8_t, 176> first;
  const uint8_t header[9] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
  std::copy(std::begin(header), std::end(header), first.begin());
  encodePTS(pts, first.data() + 9);

  // The PCR runs 100 ms behind the PTS and is clamped at 0, so a PTS of 4000 gives a PCR base of
  // 0.
  const auto pcr = encodePCR(std::max<int64_t>(pts - kPcrLead, 0));
  const uint8_t flags = key ? 0x50 : 0x10;
  const size_t pesSize = kPesHeaderSize + accessUnit.size();

  size_t taken;  // bytes of the access unit already sent
  // 176 is what a packet holds after its 4-byte header, the length byte and the 7-byte field of
  // flags and PCR; a 1000-byte unit makes a 1014-byte PES, whose first packet carries 162 unit
  // bytes.
  if (pesSize >= 176) {
    taken = 176 - kPesHeaderSize;
    std::copy_n(accessUnit.begin(), taken, first.begin() + kPesHeaderSize);
    std::array<uint8_t, 7> field;
    field[0] = flags;
    std::copy(pcr.begin(), pcr.end(), field.begin() + 1);
    packet(kVideoPid, true, std::span<const uint8_t>(field), std::span<const uint8_t>(first.data(), 176));
  } else {
    taken = accessUnit.size();
    std::copy_n(accessUnit.begin(), taken, first.begin() + kPesHeaderSize);
    // For a smaller PES, the field grows to fill the packet: a 100-byte unit gives 114 PES bytes
    // and a 69-byte field, and 5 + 69 + 114 = 188.
    const auto field = adaptation(183 - pesSize, flags, pcr);
    packet(kVideoPid, true, std::span<const uint8_t>(field), std::span<const uint8_t>(first.data(), pesSize));
  }

  while (taken < accessUnit.size()) {
    const size_t r = accessUnit.size() - taken;
    auto rest = accessUnit.subspan(taken);
    if (r >= 184) {
      packet(kVideoPid, false, std::nullopt, rest.first(184));
      taken += 184;
    } else if (r == 183) {
      packet(kVideoPid, false, std::span<const uint8_t>(), rest);
      taken += 183;
    } else {
      // With fewer bytes left, stuffing fills the gap: 102 bytes left give an 81-byte field, and 5
      // + 81 + 102 = 188.
      const auto field = adaptation(183 - r, 0x00, {});
      packet(kVideoPid, false, std::span<const uint8_t>(field), rest);
      taken += r;
    }
  }

  // A short write is retried, and a failed one taken back, so that the file
  // stays aligned to whole packets.
  util::Error err = f_.WriteWhole(std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size()));
  buf_.clear();
  return err;
}

}  // namespace app
