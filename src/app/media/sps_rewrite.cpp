#include "app/media/sps_rewrite.h"

#include <algorithm>

namespace app {

const util::Error ErrSPSOutOfData = util::Error::Fixed("sps: out of data");
const util::Error ErrSPSBadExpGolomb = util::Error::Fixed("sps: bad exp-golomb");
const util::Error ErrSPSCountOutOfRange = util::Error::Fixed("sps: count out of range");

namespace {

// H.264 limits num_ref_frames_in_pic_order_cnt_cycle to 255 and
// cpb_cnt_minus1 to 31; a larger count only comes from a damaged SPS and
// would make the parser spin through billions of failing reads.
constexpr uint32_t kMaxRefFramesInPocCycle = 255;
constexpr uint32_t kMaxCpbCntMinus1 = 31;

bool hasChromaSyntax(uint32_t profileIdc) {
  switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

util::Result<uint32_t> bitReader::u(int n) {
  const int64_t total = static_cast<int64_t>(data_.size()) * 8;
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    if (pos >= total) return {0, ErrSPSOutOfData};
    uint32_t bit = (data_[static_cast<size_t>(pos / 8)] >> (7 - pos % 8)) & 1;
    v = (v << 1) | bit;
    pos++;
  }
  return {v, {}};
}

util::Result<uint32_t> bitReader::ue() {
  int zeros = 0;
  for (;;) {
    auto bit = u(1);
    if (bit.err) return {0, bit.err};
    if (bit.value == 1) break;
    if (++zeros == 32) return {0, ErrSPSBadExpGolomb};
  }
  if (zeros == 0) return {0, {}};
  auto suffix = u(zeros);
  if (suffix.err) return {0, suffix.err};
  return {(uint32_t{1} << zeros) - 1 + suffix.value, {}};
}

util::Result<int32_t> bitReader::se() {
  auto k = ue();
  if (k.err) return {0, k.err};
  uint64_t v = k.value;
  if (v % 2 == 1) return {static_cast<int32_t>((v + 1) / 2), {}};
  return {-static_cast<int32_t>(v / 2), {}};
}

void bitWriter::put(uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    if (pos % 8 == 0) bytes.push_back(0);
    if (i < 32 && ((v >> i) & 1)) bytes.back() |= static_cast<uint8_t>(1u << (7 - pos % 8));
    pos++;
  }
}

void bitWriter::ue(uint32_t v) {
  uint32_t x = v + 1;
  int n = 0;
  for (uint32_t t = x; t > 1; t >>= 1) n++;
  put(0, n);
  put(x, n + 1);
}

void bitWriter::copyBits(bitReader& r, int64_t first, int64_t end) {
  const int64_t saved = r.pos;
  r.pos = first;
  while (r.pos < end) {
    int width = static_cast<int>(std::min<int64_t>(end - r.pos, 24));
    auto bits = r.u(width);
    if (bits.err) break;  // callers pass only bits already read
    put(bits.value, width);
  }
  r.pos = saved;
}

util::Error skipScalingList(bitReader& r, int size) {
  // 64-bit: a hostile delta_scale near the 32-bit limits must not overflow.
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; j++) {
    if (next != 0) {
      auto delta = r.se();
      if (delta.err) return delta.err;
      next = (last + delta.value + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return {};
}

util::Error skipHRD(bitReader& r) {
  auto cpbCnt = r.ue();
  if (cpbCnt.err) return cpbCnt.err;
  if (cpbCnt.value > kMaxCpbCntMinus1) return ErrSPSCountOutOfRange;
  // These values are not kept, so their read errors are ignored: a short
  // SPS still fails at the last read below.
  (void)r.u(8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i <= cpbCnt.value; i++) {
    (void)r.ue();  // bit_rate_value_minus1
    (void)r.ue();  // cpb_size_value_minus1
    (void)r.u(1);  // cbr_flag
  }
  // initial_cpb_removal_delay_length_minus1 .. time_offset_length
  return r.u(20).err;
}

std::vector<uint8_t> unescapeRBSP(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (uint8_t b : payload) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<uint8_t> escapeRBSP(std::span<const uint8_t> rbsp) {
  std::vector<uint8_t> out;
  out.reserve(rbsp.size() + 8);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

util::Result<std::vector<uint8_t>> rewriteSPS(std::span<const uint8_t> sps) {
  if (sps.empty()) return {{}, ErrSPSOutOfData};
  const std::vector<uint8_t> rbsp = unescapeRBSP(sps.subspan(1));
  bitReader r(rbsp);
  // A failed read of a single element counts as 0; the reads after it fail
  // as well, and the flags that decide the layout below report the error.
  auto U = [&r](int n) { return r.u(n).value; };
  auto UE = [&r] { return r.ue().value; };
  auto SE = [&r] { (void)r.se(); };

  const uint32_t profileIdc = U(8);
  U(16);  // constraint flags, reserved_zero_2bits, level_idc
  UE();   // seq_parameter_set_id
  if (hasChromaSyntax(profileIdc)) {
    const uint32_t chromaFormatIdc = UE();
    if (chromaFormatIdc == 3) U(1);  // separate_colour_plane_flag
    UE();                            // bit_depth_luma_minus8
    UE();                            // bit_depth_chroma_minus8
    U(1);                            // qpprime_y_zero_transform_bypass_flag
    if (U(1)) {                      // seq_scaling_matrix_present_flag
      const int lists = chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; i++) {
        if (U(1)) {
          if (auto err = skipScalingList(r, i < 6 ? 16 : 64)) return {{}, err};
        }
      }
    }
  }
  UE();  // log2_max_frame_num_minus4
  const uint32_t picOrderCntType = UE();
  if (picOrderCntType == 0) {
    UE();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (picOrderCntType == 1) {
    U(1);  // delta_pic_order_always_zero_flag
    SE();  // offset_for_non_ref_pic
    SE();  // offset_for_top_to_bottom_field
    const uint32_t cycle = UE();
    if (cycle > kMaxRefFramesInPocCycle) return {{}, ErrSPSCountOutOfRange};
    for (uint32_t i = 0; i < cycle; i++) SE();  // offset_for_ref_frame
  }
  const uint32_t maxNumRefFrames = UE();
  U(1);                   // gaps_in_frame_num_value_allowed_flag
  UE();                   // pic_width_in_mbs_minus1
  UE();                   // pic_height_in_map_units_minus1
  if (U(1) == 0) U(1);    // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  U(1);                   // direct_8x8_inference_flag
  if (U(1)) {             // frame_cropping_flag
    UE(); UE(); UE(); UE();
  }

  const int64_t vuiFlagPos = r.pos;
  auto vuiPresent = r.u(1);
  if (vuiPresent.err) return {{}, vuiPresent.err};

  bitWriter w;
  if (vuiPresent.value == 0) {
    w.copyBits(r, 0, vuiFlagPos);
    w.put(1, 1);  // vui_parameters_present_flag
    w.put(0, 8);  // every VUI part absent up to the bitstream restriction
  } else {
    if (U(1)) {                      // aspect_ratio_info_present_flag
      if (U(8) == 255) U(32);        // aspect_ratio_idc; sar_width, sar_height
    }
    if (U(1)) U(1);                  // overscan_info_present_flag, overscan_appropriate_flag
    if (U(1)) {                      // video_signal_type_present_flag
      U(4);                          // video_format, video_full_range_flag
      if (U(1)) U(24);               // colour_description_present_flag and its three codes
    }
    if (U(1)) {                      // chroma_loc_info_present_flag
      UE(); UE();
    }
    if (U(1)) {                      // timing_info_present_flag
      U(32); U(32); U(1);
    }
    const bool nalHrd = U(1);
    if (nalHrd) {
      if (auto err = skipHRD(r)) return {{}, err};
    }
    const bool vclHrd = U(1);
    if (vclHrd) {
      if (auto err = skipHRD(r)) return {{}, err};
    }
    if (nalHrd || vclHrd) U(1);      // low_delay_hrd_flag
    U(1);                            // pic_struct_present_flag

    const int64_t restrictionPos = r.pos;
    auto restriction = r.u(1);
    if (restriction.err) return {{}, restriction.err};
    // An old restriction and the trailing bits are replaced below.
    w.copyBits(r, 0, restrictionPos);
  }

  w.put(1, 1);  // bitstream_restriction_flag
  w.put(1, 1);  // motion_vectors_over_pic_boundaries_flag
  w.ue(2);      // max_bytes_per_pic_denom
  w.ue(1);      // max_bits_per_mb_denom
  w.ue(16);     // log2_max_mv_length_horizontal
  w.ue(16);     // log2_max_mv_length_vertical
  w.ue(0);      // max_num_reorder_frames
  w.ue(maxNumRefFrames == 0 ? 1 : maxNumRefFrames);  // max_dec_frame_buffering
  w.put(1, 1);  // rbsp_stop_one_bit
  while (w.pos % 8 != 0) w.put(0, 1);

  std::vector<uint8_t> escaped = escapeRBSP(w.bytes);
  std::vector<uint8_t> out;
  out.reserve(escaped.size() + 1);
  out.push_back(sps[0]);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return {std::move(out), {}};
}

util::Bytes lowLatencySPS(const util::Bytes& nal) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return nal;
  auto rewritten = rewriteSPS(nal.span());
  if (rewritten.err) return nal;
  return util::Bytes(std::move(rewritten.value));
}

}  // namespace app
