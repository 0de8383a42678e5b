/*
 * Checks tsWriter, which turns access units into 188-byte MPEG transport stream packets, by
 * writing through a real file and reading the bytes back. TsFile owns a temporary directory, an
 * open truncated file and a writer bound to that file, and Packets rereads the whole file and cuts
 * it into packets. Pid, Counter and Payload read header fields, so tests can filter by PID, follow
 * the continuity counter and rebuild the PES from the payloads. The tests cover the CRC, when PAT
 * and PMT are written, PTS and PCR encoding, adaptation-field stuffing at packet boundaries and
 * counter wrap-around.
 */
#include "app/media/ts_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/format.h"

namespace {

using Vec = std::vector<uint8_t>;

std::string HexOf(const std::string& s, size_t from, size_t n) { return util::Hex(std::string_view(s).substr(from, n)); }

// Writes frames through a real file and hands back its packets.
class TsFile {
 public:
  // The writer can only be built once file_ holds the opened file, which is why it sits in an
  // optional; members are destroyed in reverse order, so the writer goes before the file and the
  // file before the directory.
  TsFile() {
    auto f = platform::File::Open((dir_ / "v.ts").string(), platform::File::Mode::Truncate);
    EXPECT_FALSE(f.err);
    file_ = std::move(f.value);
    writer_.emplace(file_);
  }
  app::tsWriter& w() { return *writer_; }
  std::vector<std::string> Packets() const {
    std::string all = testsupport::ReadFile(dir_ / "v.ts");
    // Every write must leave whole packets; a trailing partial packet fails here and is then left
    // out by the loop below.
    EXPECT_EQ(all.size() % 188, 0u);
    std::vector<std::string> out;
    for (size_t i = 0; i + 188 <= all.size(); i += 188) out.push_back(all.substr(i, 188));
    return out;
  }

 private:
  testsupport::TempDir dir_;
  platform::File file_;
  std::optional<app::tsWriter> writer_;
};

// The PID is the low 5 bits of byte 1 followed by all of byte 2; header bytes 41 00 give 0x100,
// the video PID filtered on below.
int Pid(const std::string& p) { return ((uint8_t(p[1]) & 0x1F) << 8) | uint8_t(p[2]); }
// The continuity counter is the low 4 bits of byte 3, so it runs from 0 to 15.
int Counter(const std::string& p) { return uint8_t(p[3]) & 0x0F; }
// The payload bytes of a packet.
std::string Payload(const std::string& p) {
  size_t start = 4;
  // Bit 0x20 of byte 3 marks an adaptation field; its length byte at offset 4 is not part of that
  // length, so a length of 7 puts the payload at 12.
  if (uint8_t(p[3]) & 0x20) start = 5 + uint8_t(p[4]);
  return p.substr(start);
}

// Bytes follow i*7+1 truncated to 8 bits, so neighbouring bytes differ and any shifted or lost
// payload byte shows up in the comparison.
Vec Unit(size_t n) {
  Vec v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 1);
  return v;
}

TEST(TsWriter, Crc32Mpeg) {
  Vec pat = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
  Vec pmt = {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00};
  // The nine ASCII digits are the usual check input for CRC-32/MPEG-2, and the PAT and PMT values
  // recur as the table CRCs in the next test.
  Vec check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(app::crc32mpeg(pat), 0x2AB104B2u);
  EXPECT_EQ(app::crc32mpeg(pmt), 0x15BD4D56u);
  EXPECT_EQ(app::crc32mpeg(check), 0x0376E6E7u);
}

TEST(TsWriter, TablesBeforeFirstAndKeyFramesOnly) {
  TsFile ts;
  // The first frame is not a key frame, yet PAT and PMT still come before it; 162 bytes make a
  // 176-byte PES, which exactly fills what the 4-byte header and the 8-byte PCR adaptation field
  // leave.
  EXPECT_FALSE(ts.w().writeFrame(Unit(162), false, 90000));
  auto first = ts.Packets();
  ASSERT_EQ(first.size(), 3u);  // PAT, PMT and the video packet in one write
  // A 4-byte header, a pointer byte, the 12-byte section and the 4-byte CRC make 21 bytes, and the
  // other 167 are stuffing.
  EXPECT_EQ(HexOf(first[0], 0, 4 + 1 + 12 + 4),
            "474000100000b00d0001c100000001f0002ab104b2");
  EXPECT_EQ(first[0].substr(21), std::string(167, '\xFF'));
  // For PMT, the header, pointer byte, 17-byte section and CRC make 26 bytes, followed by 162
  // stuffing bytes.
  EXPECT_EQ(HexOf(first[1], 0, 4 + 1 + 17 + 4),
            "47500010" "00" "02b0120001c10000e100f0001be100f000" "15bd4d56");
  EXPECT_EQ(first[1].substr(26), std::string(162, '\xFF'));
  EXPECT_EQ(HexOf(first[2], 0, 4), "47410030");

  // The non-key frame adds only its video packet, and the key frame adds PAT, PMT and video again,
  // so 3 + 1 + 3 packets; each PID keeps its own counter, so the second PAT and PMT show 1 and the
  // video packets 0, 1, 2.
  EXPECT_FALSE(ts.w().writeFrame(Unit(162), false, 90003));
  EXPECT_FALSE(ts.w().writeFrame(Unit(162), true, 90006));
  auto all = ts.Packets();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(HexOf(all[3], 0, 4), "47410031");  // non-key: no tables
  EXPECT_EQ(HexOf(all[4], 0, 4), "47400011");
  EXPECT_EQ(HexOf(all[5], 0, 4), "47500011");
  EXPECT_EQ(HexOf(all[6], 0, 6), "474100320750");  // key: random access and PCR
  EXPECT_EQ(HexOf(all[3], 4, 2), "0710");           // PCR only
  EXPECT_EQ(ts.w().nframes(), 3);
}

TEST(TsWriter, PtsAndPcrEncoding) {
  struct Case {
    int64_t pts;
    const char* ptsHex;
    const char* pcrHex;
  } cases[] = {
      {90000, "210005bf21", "00009e347e00"},  // PCR base 81000
      {8999, "210001464f", "000000007e00"},   // PCR base never below 0
      {0, "2100010001", "000000007e00"},
      {(int64_t{1} << 33) - 1, "2fffffffff", "ffffee6bfe00"},  // every PTS bit set
  };
  // Each case gets a fresh file, so the three packets are PAT, PMT and the one video packet.
  for (const auto& c : cases) {
    TsFile ts;
    EXPECT_FALSE(ts.w().writeFrame(Unit(10), true, c.pts));
    auto p = ts.Packets();
    ASSERT_EQ(p.size(), 3u);
    const std::string& v = p[2];
    // The PES starts after the adaptation field, at 5 plus its length byte.
    const size_t pes = 5 + uint8_t(v[4]);
    EXPECT_EQ(HexOf(v, pes, 9), "000001e0000080800" "5") << c.pts;
    EXPECT_EQ(HexOf(v, pes + 9, 5), c.ptsHex) << c.pts;
    // The PCR follows the header, the length byte and the flags byte; its base trails the PTS by
    // 9000 ticks, so 90000 gives 81000, and 8999 clamps to 0.
    EXPECT_EQ(HexOf(v, 6, 6), c.pcrHex) << c.pts;
  }
}

TEST(TsWriter, PacketSizingAtTheBoundaries) {
  struct Case {
    size_t unit;                        // access-unit bytes (PES = unit + 14)
    std::vector<std::string> headers;   // first bytes of each video packet
  } cases[] = {
      {0, {"474100" "30" "a9" "10"}},                                 // adaptation 169: flags, PCR, 162 FF
      {162, {"47410030" "07" "10"}},                                  // PES 176: one packet, no stuffing
      {163, {"47410030" "07" "10", "47010031" "b6" "00"}},            // PES 177: 181 FF then 1 byte
      {162 + 183, {"47410030" "07" "10", "47010031" "00"}},           // remainder 183: empty field
      {162 + 182, {"47410030" "07" "10", "47010031" "01" "00"}},      // remainder 182: flags only
      {162 + 184, {"47410030" "07" "10", "47010011"}},                // remainder 184: no field
  };
  for (const auto& c : cases) {
    TsFile ts;
    Vec unit = Unit(c.unit);
    // A first frame, so PAT and PMT take indices 0 and 1 and the video packets start at 2.
    EXPECT_FALSE(ts.w().writeFrame(unit, false, 90000));
    auto p = ts.Packets();
    ASSERT_EQ(p.size(), 2 + c.headers.size()) << c.unit;
    std::string pes;
    for (size_t i = 0; i < c.headers.size(); i++) {
      const std::string& v = p[2 + i];
      EXPECT_EQ(HexOf(v, 0, c.headers[i].size() / 2), c.headers[i]) << c.unit << " packet " << i;
      // Payload skips any adaptation field, so joining the payloads rebuilds the PES whatever
      // stuffing each packet carried.
      pes += Payload(v);
    }
    if (c.unit == 0) {
      // An empty unit leaves 184 - 14 = 170 bytes of adaptation field, length 169; flags and PCR
      // take 7, and stuffing fills offsets 12 to 173.
      EXPECT_EQ(p[2].substr(12, 162), std::string(162, '\xFF'));
    }
    if (c.unit == 163) {
      // The second packet carries the one leftover PES byte, so it needs 183 bytes of adaptation
      // field (length 182): the flags byte at 5, then 181 stuffing bytes from offset 6.
      EXPECT_EQ(p[3].substr(6, 181), std::string(181, '\xFF'));
      EXPECT_EQ(Payload(p[3]).size(), 1u);
    }
    ASSERT_EQ(pes.size(), 14 + c.unit) << c.unit;
    EXPECT_EQ(pes.substr(14), std::string(unit.begin(), unit.end())) << c.unit;
  }
}

TEST(TsWriter, ContinuityCounterWrapsAndPesReassembles) {
  TsFile ts;
  // The first packet carries 176 PES bytes (162 + 14), 16 full packets take 184 each and the last
  // 50 need an 18th; the 5000-byte unit makes a 5014-byte PES, 176 plus 4838, which needs 27 more
  // packets, 28 in all.
  Vec unit = Unit(162 + 184 * 16 + 50);  // 18 video packets
  EXPECT_FALSE(ts.w().writeFrame(unit, true, 90000));
  EXPECT_FALSE(ts.w().writeFrame(Unit(5000), false, 90002));
  auto p = ts.Packets();
  std::vector<std::string> video;
  for (const auto& v : p)
    if (Pid(v) == 0x100) video.push_back(v);
  ASSERT_EQ(video.size(), 18u + 28u);
  // The video counter carries on across frames and wraps from 15 to 0, so packet i must show i mod
  // 16 over all 46.
  for (size_t i = 0; i < video.size(); i++) EXPECT_EQ(Counter(video[i]), int(i % 16)) << i;
  std::string pes;
  // Only the first frame's 18 packets are joined, and its 14-byte PES header is dropped before the
  // comparison.
  for (size_t i = 0; i < 18; i++) pes += Payload(video[i]);
  EXPECT_EQ(pes.substr(14), std::string(unit.begin(), unit.end()));
}

}  // namespace
