/*
 * Tests app::lowLatencySPS and the helpers it uses: bitReader, bitWriter, escapeRBSP and
 * unescapeRBSP. Bits builds the expected bit strings as '0'/'1' text, apart from the code under
 * test, and Nal escapes them behind an SPS header byte. Each rewrite case builds an SPS up to its
 * VUI. The expected output is that same head followed by a VUI that ends in Restriction, with the
 * old restriction removed if there was one. Input that cannot be parsed must come back as the very
 * same buffer.
 */
#include "app/media/sps_rewrite.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/format.h"

namespace {

using Vec = std::vector<uint8_t>;

// Builds bit strings independently of the code under test.
struct Bits {
  // The bits as text, one '0' or '1' per bit, most significant first.
  std::string s;
  // Writes the low n bits of v, highest first: u(5, 3) appends "101".
  Bits& u(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) s += ((v >> i) & 1) ? '1' : '0';
    return *this;
  }
  // Exp-Golomb: x = v + 1, and n is the index of x's top bit. The code is n zeros, then x in n+1
  // bits. For v = 3: x = 4, n = 2, giving "00100".
  Bits& ue(uint64_t v) {
    uint64_t x = v + 1;
    int n = 0;
    while ((x >> (n + 1)) != 0) n++;
    u(0, n);
    return u(x, n + 1);
  }
  // A positive v maps to 2v-1 and any other v to -2v: se(1) is ue(1) "010", and se(-1) is ue(2)
  // "011".
  Bits& se(int64_t v) { return ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  Bits& add(const Bits& o) {
    s += o.s;
    return *this;
  }
  // Stop bit and alignment.
  Bits& trailing() {
    s += '1';
    while (s.size() % 8) s += '0';
    return *this;
  }
  // Packs the bits most significant first. The length must be a whole number of bytes, so callers
  // pad or call trailing first.
  Vec bytes() const {
    EXPECT_EQ(s.size() % 8, 0u);
    Vec out(s.size() / 8);
    for (size_t i = 0; i < s.size(); i++)
      if (s[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
  }
};

// Escapes the RBSP and puts 0x67 (NAL type 7, an SPS) in front, exactly as the code under test
// must produce it.
Vec Nal(const Bits& rbsp) {
  Vec out{0x67};
  Vec escaped = app::escapeRBSP(rbsp.bytes());
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

// The restriction the rewrite appends.
Bits Restriction(uint32_t maxDecFrameBuffering) {
  // Per H.264: bitstream_restriction_flag, motion_vectors_over_pic_boundaries_flag,
  // max_bytes_per_pic_denom 2, max_bits_per_mb_denom 1, both log2 max motion vector lengths 16,
  // max_num_reorder_frames 0, then max_dec_frame_buffering.
  return Bits().u(1, 1).u(1, 1).ue(2).ue(1).ue(16).ue(16).ue(0).ue(maxDecFrameBuffering);
}
// vui_parameters_present_flag and eight absent parts.
Bits EmptyVui() { return Bits().u(1, 1).u(0, 8); }

// Fields from log2_max_frame_num_minus4 up to frame_cropping_flag.
Bits FrameFields(uint32_t maxNumRefFrames, uint32_t pocType = 2) {
  Bits b;
  // log2_max_frame_num_minus4 0 and the pic_order_cnt_type. Type 0 adds its POC LSB length. Type 1
  // adds a zero flag, two offsets, a cycle of 2 and its two entries.
  b.ue(0).ue(pocType);
  if (pocType == 0) b.ue(2);
  if (pocType == 1) b.u(0, 1).se(-3).se(5).ue(2).se(1).se(-1);
  // Then max_num_ref_frames, the gaps flag, 80 by 45 macroblock units, frame_mbs_only and
  // direct_8x8 set, and frame cropping on with offsets 0, 0, 0, 4.
  b.ue(maxNumRefFrames).u(0, 1).ue(79).ue(44).u(1, 1).u(1, 1).u(1, 1).ue(0).ue(0).ue(0).ue(4);
  return b;
}

// Returns the rewritten NAL unit as a vector for hex comparison.
Vec Rewrite(const Vec& in) {
  auto out = app::lowLatencySPS(util::Bytes(in));
  return out.ToVector();
}

// The same SPS as kSps in the sink tests. All bytes before the one that holds the VUI flag stay
// unchanged.
TEST(SpsRewrite, BaselineWithoutVuiGetsTheRestriction) {
  Vec in = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE4};
  Vec want = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x06, 0xD0, 0x44, 0x23, 0x50};
  EXPECT_EQ(util::Hex(Rewrite(in)), util::Hex(want));
}

// Zero reference frames still get a buffering of 1; any other count is copied as is.
TEST(SpsRewrite, MaxDecFrameBufferingFollowsRefFrames) {
  for (uint32_t refs : {0u, 1u, 4u, 16u}) {
    Bits head = Bits().u(66, 8).u(0xC0, 8).u(31, 8).ue(0).add(FrameFields(refs, 0));
    // The single 0 bit is vui_parameters_present_flag, so the input has no VUI at all.
    Vec in = Nal(Bits(head).u(0, 1).trailing());
    Vec want = Nal(Bits(head).add(EmptyVui()).add(Restriction(refs == 0 ? 1 : refs)).trailing());
    EXPECT_EQ(util::Hex(Rewrite(in)), util::Hex(want)) << "max_num_ref_frames " << refs;
  }
}

TEST(SpsRewrite, HighProfile444ReadsTwelveScalingListFlags) {
  Bits scaling;
  for (int i = 0; i < 12; i++) {
    // Chroma format 3 gives twelve scaling-list flags: six 4x4 lists and six 8x8 lists. Lists 8
    // and 11 are 8x8, so they carry 64 deltas each.
    bool present = i == 0 || i == 8 || i == 11;
    scaling.u(present, 1);
    if (i == 0) scaling.se(-8);  // next becomes 0: the rest of the list repeats
    if (i == 8 || i == 11)
      for (int j = 0; j < 64; j++) scaling.se(j % 2 ? 3 : -2);
  }
  Bits head = Bits().u(100, 8).u(0, 8).u(40, 8).ue(0);
  // chroma_format_idc 3, separate colour planes off, both bit depths 8+2, the lossless flag off,
  // then seq_scaling_matrix_present_flag on.
  head.ue(3).u(0, 1).ue(2).ue(2).u(0, 1).u(1, 1).add(scaling);
  head.add(FrameFields(4, 1));
  Vec in = Nal(Bits(head).u(0, 1).trailing());
  Vec want = Nal(Bits(head).add(EmptyVui()).add(Restriction(4)).trailing());
  EXPECT_EQ(util::Hex(Rewrite(in)), util::Hex(want));
}

TEST(SpsRewrite, ExistingRestrictionIsReplaced) {
  // cpb_cnt_minus1 1 gives two CPB entries, each with bit rate, CPB size and a CBR flag, after the
  // 4-bit bit-rate and size scales.
  Bits hrd = Bits().ue(1).u(3, 4).u(5, 4);
  for (int i = 0; i < 2; i++) hrd.ue(1000 + i).ue(2000 + i).u(i, 1);
  hrd.u(23, 5).u(23, 5).u(23, 5).u(24, 5);

  Bits head = Bits().u(77, 8).u(0x40, 8).u(42, 8).ue(0).add(FrameFields(3, 0));
  head.u(1, 1);                                     // vui_parameters_present_flag
  head.u(1, 1).u(255, 8).u(4, 16).u(3, 16);         // aspect ratio with SAR
  head.u(1, 1).u(1, 1);                             // overscan
  head.u(1, 1).u(5, 3).u(1, 1).u(1, 1).u(0x010101, 24);  // video signal, colour description
  head.u(1, 1).ue(0).ue(1);                         // chroma location
  head.u(1, 1).u(1001, 32).u(60000, 32).u(1, 1);    // timing
  head.u(1, 1).add(hrd).u(0, 1).u(0, 1);            // NAL HRD, no VCL HRD, low_delay_hrd_flag
  head.u(0, 1);                                     // pic_struct_present_flag
  // The old restriction allows 2 reordered frames with a buffering of 5. All of it is dropped, and
  // everything before it in the VUI is kept bit for bit.
  Bits old = Bits().u(1, 1).u(1, 1).ue(0).ue(0).ue(15).ue(15).ue(2).ue(5);
  Vec in = Nal(Bits(head).add(old).trailing());
  Vec want = Nal(Bits(head).add(Restriction(3)).trailing());
  EXPECT_EQ(util::Hex(Rewrite(in)), util::Hex(want));
}

TEST(SpsRewrite, EscapedInputIsUnescapedAndOutputEscaped) {
  // profile_idc, constraint flags and level_idc all 0: the RBSP begins with
  // 00 00 00, which the NAL unit carries as 00 00 03 00 in both directions.
  Bits head = Bits().u(0, 24).ue(0).add(FrameFields(1));
  Vec in = Nal(Bits(head).u(0, 1).trailing());
  // The emulation-prevention byte 03 sits after the first two zero bytes of the RBSP.
  ASSERT_EQ(util::Hex(Vec(in.begin(), in.begin() + 5)), "6700000300");
  Vec out = Rewrite(in);
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(util::Hex(Vec(out.begin(), out.begin() + 5)), "6700000300");
  EXPECT_EQ(util::Hex(out), util::Hex(Nal(Bits(head).add(EmptyVui()).add(Restriction(1)).trailing())));
}

TEST(SpsRewrite, UnusableInputComesBackUnchanged) {
  Vec baseline = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE4};
  // Picture order count type 1 with a cycle count of 2^32-2; the NAL unit ends right after that
  // count.
  Bits longCycle = Bits().u(66, 8).u(0, 8).u(30, 8).ue(0).ue(0).ue(1).u(0, 1).se(0).se(0).ue(0xFFFFFFFE);
  Bits hugeCpbCount = Bits().u(66, 8).u(0, 8).u(30, 8).ue(0).add(FrameFields(1));
  // A VUI with five parts absent, then the NAL HRD flag set and a cpb_cnt_minus1 of 2^32-2.
  hugeCpbCount.u(1, 1).u(0, 5).u(1, 1).ue(0xFFFFFFFE);
  struct Case {
    const char* name;
    Vec nal;
  } cases[] = {
      {"three bytes", {0x67, 0x42, 0xC0}},
      {"PPS", {0x68, 0xCE, 0x38, 0x80}},
      {"cut inside the picture size", Vec(baseline.begin(), baseline.begin() + 6)},
      {"cut before the VUI flag", {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16}},
      {"33 leading zeros in a scaling list", Nal(Bits().u(100, 8).u(0, 16).ue(0).ue(1).ue(0).ue(0).u(0, 1).u(1, 1)
                                                  .u(1, 1).u(0, 33).trailing())},
      // Counts far beyond the syntax limits must not keep the parser busy.
      {"num_ref_frames_in_pic_order_cnt_cycle 2^32-2", Nal(Bits(longCycle).trailing())},
      {"cpb_cnt_minus1 2^32-2", Nal(Bits(hugeCpbCount).trailing())},
  };
  for (const auto& c : cases) {
    util::Bytes in(c.nal);
    util::Bytes out = app::lowLatencySPS(in);
    // Sharing the buffer shows the input is returned as is, not copied.
    EXPECT_TRUE(out.SharesBufferWith(in)) << c.name;
    EXPECT_EQ(out, in) << c.name;
  }
}

TEST(SpsRewrite, HostileScalingDeltaDoesNotOverflow) {
  // delta_scale 2^31-1: last + delta + 256 exceeds 32 bits.
  Bits scaling = Bits().u(1, 1).se(2147483647);
  // With last = 8, next is (8 + 2147483647 + 256) % 256 = 7, not zero, so all fifteen remaining
  // deltas of this 4x4 list are read.
  for (int j = 1; j < 16; j++) scaling.se(0);
  // Chroma format 1 has eight scaling-list flags, so the other seven are written as absent.
  scaling.u(0, 7);
  Bits head = Bits().u(100, 8).u(0, 8).u(40, 8).ue(0).ue(1).ue(0).ue(0).u(0, 1).u(1, 1).add(scaling);
  head.add(FrameFields(2));
  Vec want = Nal(Bits(head).add(EmptyVui()).add(Restriction(2)).trailing());
  // The rewrite goes ahead as usual and produces the normal result.
  EXPECT_EQ(util::Hex(Rewrite(Nal(Bits(head).u(0, 1).trailing()))), util::Hex(want));
}

TEST(SpsBitReader, ExpGolombAndBounds) {
  struct Case {
    std::string bits;
    int64_t ue;  // -1: error
  } cases[] = {
      {"1", 0}, {"010", 1}, {"011", 2}, {"00100", 3}, {"000010001", 16},
      {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFE},
      {std::string(32, '0') + "1", -1},  // 32 leading zeros
      {"00000001", -1},                  // suffix cut off
  };
  for (const auto& c : cases) {
    Bits b{c.bits};
    while (b.s.size() % 8) b.s += '0';
    Vec data = b.bytes();
    app::bitReader r(data);
    auto v = r.ue();
    if (c.ue < 0) {
      EXPECT_TRUE(v.err) << c.bits;
    } else {
      EXPECT_FALSE(v.err) << c.bits;
      EXPECT_EQ(v.value, uint32_t(c.ue)) << c.bits;
      EXPECT_EQ(r.pos, int64_t(c.bits.size()));
    }
  }
  Vec zeros(5, 0);
  app::bitReader r(zeros);
  // Forty zero bits exceed the prefix limit, so the error is ErrSPSBadExpGolomb, not out of data.
  EXPECT_TRUE(r.ue().err.Is(app::ErrSPSBadExpGolomb));
  app::bitReader shortReader(zeros);
  EXPECT_FALSE(shortReader.u(32).err);
  // After 32 of the 40 bits, a 9-bit read has only 8 bits left and fails.
  auto past = shortReader.u(9);
  EXPECT_TRUE(past.err.Is(app::ErrSPSOutOfData));
  EXPECT_EQ(past.err.Message(), "sps: out of data");
  EXPECT_EQ(shortReader.pos, 40);  // the bits taken before the failure stay consumed

  // ue codes 1, 2, 3, 4 and 0 map to se values 1, -1, 2, -2 and 0.
  Vec se = Bits().ue(1).ue(2).ue(3).ue(4).ue(0).trailing().bytes();
  app::bitReader s(se);
  for (int32_t want : {1, -1, 2, -2, 0}) EXPECT_EQ(s.se().value, want);
}

TEST(SpsBitWriter, PutUeAndCopyBits) {
  app::bitWriter w;
  w.put(0x5, 3);
  w.ue(0);
  w.ue(3);
  w.ue(16);
  w.put(0xFFFFFFFF, 33);  // bits above bit 31 are written as 0
  // ue(3) takes 5 bits and ue(16) takes 9 bits ("000010001"), for 51 bits in all.
  EXPECT_EQ(w.pos, 3 + 1 + 5 + 9 + 33);
  Bits want = Bits().u(5, 3).ue(0).ue(3).ue(16).u(0, 1).u(0xFFFFFFFF, 32);
  while (want.s.size() % 8) want.s += '0';
  // The writer pads the last byte with zeros, so the expected bits are padded to 56.
  EXPECT_EQ(util::Hex(w.bytes), util::Hex(want.bytes()));

  Vec src(10);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(0x9D * (i + 1));
  app::bitReader r(src);
  // copyBits reads absolute bit offsets 3 to 67 (64 bits), ignores the reader's pos of 70 and
  // leaves it unchanged.
  r.pos = 70;
  app::bitWriter c;
  c.copyBits(r, 3, 67);
  EXPECT_EQ(r.pos, 70);
  Bits all;
  for (uint8_t b : src) all.u(b, 8);
  Bits copied{all.s.substr(3, 64)};
  EXPECT_EQ(util::Hex(c.bytes), util::Hex(copied.bytes()));
}

TEST(SpsEscaping, Tables) {
  struct Case {
    Vec rbsp, nal;
  } cases[] = {
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x02}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x03, 0x00, 0x01}, {0x00, 0x03, 0x00, 0x01}},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::Hex(app::escapeRBSP(c.rbsp)), util::Hex(c.nal)) << util::Hex(c.rbsp);
    EXPECT_EQ(util::Hex(app::unescapeRBSP(c.nal)), util::Hex(c.rbsp)) << util::Hex(c.nal);
  }

  // A fixed seed keeps the random round trips repeatable. Byte values 0 to 4 make zero runs
  // frequent.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    Vec rbsp(rng() % 64);
    for (auto& b : rbsp) b = uint8_t(rng() % 5);
    Vec nal = app::escapeRBSP(rbsp);
    // No escaped output may contain 00 00 followed by 00, 01 or 02 anywhere.
    for (size_t i = 2; i < nal.size(); i++)
      ASSERT_FALSE(nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] <= 2) << util::Hex(nal);
    ASSERT_EQ(util::Hex(app::unescapeRBSP(nal)), util::Hex(rbsp));
  }
}

}  // namespace
