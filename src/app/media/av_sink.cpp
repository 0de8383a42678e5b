/*
 * Turns captured H.264 into Annex-B access units and fans them out, with the audio, to the video
 * and audio writers and the onVideo and onAudio callbacks. Consume takes CoreMedia samples whose
 * units carry 4-byte big-endian length prefixes; AndroidVideo takes Annex-B buffers. Both keep the
 * latest SPS, rewritten by lowLatencySPS, and PPS in sps_ and pps_, and put them before a key
 * frame. ClearParamSets only raises a flag: the sets are emptied at the start of the next Consume
 * or AndroidVideo.
 */
#include "app/media/av_sink.h"

#include <span>

#include "app/media/annexb.h"
#include "app/media/sps_rewrite.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace app {

namespace {

// These are the NAL unit types found in the low five bits of a unit's first byte: IDR slice, SPS
// and PPS.
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

// The caller must pass a non-empty unit, because nal[0] is read unchecked.
int nalType(std::span<const uint8_t> nal) { return nal[0] & 0x1F; }

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendUnit(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  append(out, startCode);
  append(out, nal);
}

// Reads the big-endian length prefix in front of each unit in a sample; e.g. 00 00 01 2C is 300.
uint32_t readBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void avSink::dropStaleParamSets() {
  // exchange reads and clears the flag in one step, so a ClearParamSets that comes after it stays
  // raised for the next call.
  if (paramsStale_.exchange(false)) {
    sps_ = {};
    pps_ = {};
  }
}

util::Error avSink::Consume(screencapture::coremedia::CMSampleBuffer b) {
  dropStaleParamSets();
  // Sound is passed on as it is and counted in audioBytes_; it never touches the parameter sets.
  if (b.MediaType == screencapture::coremedia::kMediaTypeSound) {
    if (b.HasSampleData()) sendAudio(b.SampleData);
    return {};
  }

  if (b.HasFormatDescription) {
    // By what each unit is, not by the field it came in.
    for (const util::Bytes* set : {&b.FormatDescription.PPS, &b.FormatDescription.SPS}) {
      if (set->empty()) continue;
      const int type = nalType(*set);
      if (type == kNalSps) {
        // Copied: a view would keep the whole received packet alive.
        util::Bytes rewritten = lowLatencySPS(util::Bytes::Copy(set->span()));
        // Logged only for the first SPS after start or after a clear.
        if (sps_.empty()) xlog::Infof("SPS {} → low-latency SPS {}", util::HexCapped(*set), util::HexCapped(rewritten));
        sps_ = std::move(rewritten);
      } else if (type == kNalPps) {
        pps_ = util::Bytes::Copy(set->span());
      }
    }
  }

  if (!b.HasSampleData()) return {};

  const util::Bytes& data = b.SampleData;
  const uint8_t* p = data.data();
  const size_t size = data.size();
  std::vector<uint8_t> out;
  // Length prefixes become start codes of the same size, so this is the whole
  // output unless an in-band SPS grows.
  out.reserve(size + sps_.size() + pps_.size() + 2 * startCode.size());
  bool key = false;
  bool paramsPut = false;
  size_t off = 0;
  // Each round reads one prefix and its unit. A zero length, or one that runs past the buffer,
  // ends the walk and drops the rest, but the units before it are still sent. E.g. with size 10
  // and prefix 6 at off 0, 6+4 ≤ 10, so the unit is bytes 4 to 9 and off becomes 10.
  while (size - off >= 4) {
    const uint32_t n = readBE32(p + off);
    // 64-bit: a length near 2^32 must not wrap around.
    if (n == 0 || uint64_t{n} + 4 > size - off) break;
    const std::span<const uint8_t> nal(p + off + 4, n);
    switch (nalType(nal)) {
      case kNalIdr:
        key = true;
        // Once per access unit, before its first IDR slice: repeating them
        // before every slice of a multi-slice picture makes decoders see
        // several pictures.
        if (!paramsPut && !sps_.empty() && !pps_.empty()) {
          appendUnit(out, sps_);
          appendUnit(out, pps_);
          paramsPut = true;
        }
        appendUnit(out, nal);
        break;
      case kNalSps:
        // An in-band SPS is rewritten for the output but does not replace the stored sps_.
        appendUnit(out, lowLatencySPS(data.Slice(off + 4, n)));
        break;
      default:
        appendUnit(out, nal);
    }
    off += uint64_t{n} + 4;
  }

  // Counted for every video sample that has data, even one that yields no units.
  CountFrame();
  if (!out.empty()) sendVideo(util::Bytes(std::move(out)), key);
  return {};
}

void avSink::AndroidVideo(const util::Bytes& data, int64_t /*timestamp*/, bool key, bool config) {
  dropStaleParamSets();
  const auto units = splitAnnexB(data);
  // The first pass stores the SPS and PPS and sizes the output from the other units. An IDR unit
  // sets key, whatever the caller passed.
  size_t outSize = 0;
  for (const auto& unit : units) {
    if (unit.empty()) continue;
    switch (nalType(unit)) {
      case kNalIdr:
        key = true;
        outSize += startCode.size() + unit.size();
        break;
      case kNalSps: {
        util::Bytes rewritten = lowLatencySPS(util::Bytes::Copy(unit));
        // Logged when the rewritten SPS differs from the stored one.
        if (sps_.empty() || !(sps_ == rewritten))
          xlog::Infof("Android SPS {} → low-latency SPS {}", util::HexCapped(unit), util::HexCapped(rewritten));
        sps_ = std::move(rewritten);
        break;
      }
      case kNalPps:
        pps_ = util::Bytes::Copy(unit);
        break;
      default:
        outSize += startCode.size() + unit.size();
    }
  }
  // A configuration frame only delivers parameter sets.
  if (config || outSize == 0) return;

  // The stored sets go in front only for a key frame, and the in-band ones are left out below, so
  // no frame carries them twice.
  const bool params = key && !sps_.empty() && !pps_.empty();
  std::vector<uint8_t> out;
  out.reserve(outSize + (params ? 2 * startCode.size() + sps_.size() + pps_.size() : 0));
  if (params) {
    appendUnit(out, sps_);
    appendUnit(out, pps_);
  }
  for (const auto& unit : units) {
    if (unit.empty()) continue;
    const int type = nalType(unit);
    if (type != kNalSps && type != kNalPps) appendUnit(out, unit);
  }
  CountFrame();
  sendVideo(util::Bytes(std::move(out)), key);
}

void avSink::AndroidAudio(const util::Bytes& payload) { sendAudio(payload); }

void avSink::sendVideo(util::Bytes unit, bool key) {
  // Every writer and the callback get the same buffer.
  for (const auto& w : video) w->Write(unit);
  if (onVideo) onVideo(unit, key);
}

void avSink::sendAudio(const util::Bytes& pcm) {
  {
    std::lock_guard lock(mu_);
    audioBytes_ += static_cast<int64_t>(pcm.size());
  }
  for (const auto& w : audio) w->Write(pcm);
  if (onAudio) onAudio(pcm);
}

void avSink::Close() {
  // Closes each writer, video before audio; the callbacks are left as they are.
  for (const auto& w : video) w->Close();
  for (const auto& w : audio) w->Close();
}

void avSink::ClearParamSets() { paramsStale_ = true; }

void avSink::CountFrame() {
  std::lock_guard lock(mu_);
  frames_++;
}

int64_t avSink::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

int64_t avSink::AudioBytes() const {
  std::lock_guard lock(mu_);
  return audioBytes_;
}

}  // namespace app
