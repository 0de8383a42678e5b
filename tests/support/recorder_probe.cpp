/*
 * Runs ffprobe and ffmpeg through RunProcess and turns their text into values tests can compare.
 * Stream facts come from JSON, a band's mean volume from volumedetect's stderr, and the first loud
 * sample's time from raw PCM on stdout. SineStereoPcm works the other way and makes 48 kHz input.
 */
#include "support/recorder_probe.h"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/run_process.h"

namespace testsupport {

namespace {

// ffprobe's JSON gives times as strings. A non-string, an empty string or one with trailing text
// gives NaN, so "1.5" is 1.5 but "N/A" is NaN.
double Number(const nlohmann::json& v) {
  if (!v.is_string()) return NAN;
  const std::string& s = v.get_ref<const std::string&>();
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && !s.empty() ? d : NAN;
}

}  // namespace

ProcessResult CountVideoFrames(const std::string& path) {
  return RunProcess("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames", "-of", "csv=p=0", path});
}

std::string ProbeWav(const std::string& path) {
  auto res = RunProcess("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration",
                                    "-of", "default=noprint_wrappers=1", path});
  return res.status == 0 ? res.out : res.err;
}

std::map<int, ProbedStream> ProbeRecording(const std::string& path) {
  auto res = RunProcess("ffprobe", {"-v", "error", "-show_streams", "-show_packets", "-of", "json", path});
  std::map<int, ProbedStream> out;
  if (res.status != 0) return out;
  // Parsing without exceptions yields a discarded value on bad JSON, so a bad probe gives an empty
  // map rather than a throw.
  auto doc = nlohmann::json::parse(res.out, nullptr, false);
  if (doc.is_discarded()) return out;
  for (const auto& s : doc.value("streams", nlohmann::json::array())) {
    // A stream without an index is filed under -1.
    ProbedStream& p = out[s.value("index", -1)];
    p.codecType = s.value("codec_type", "");
    p.codecName = s.value("codec_name", "");
    p.width = s.value("width", 0);
    p.height = s.value("height", 0);
    p.avgFrameRate = s.value("avg_frame_rate", "");
  }
  for (const auto& pk : doc.value("packets", nlohmann::json::array())) {
    auto it = out.find(pk.value("stream_index", -1));
    // Packets of streams that were not listed are skipped.
    if (it == out.end()) continue;
    ++it->second.packets;
    double pts = Number(pk.value("pts_time", nlohmann::json()));
    double dur = Number(pk.value("duration_time", nlohmann::json()));
    // end keeps the latest pts plus duration, so a packet at 2.0 s lasting 0.04 s makes 2.04. A
    // missing duration counts as 0, and a missing pts leaves end as it was.
    if (!std::isnan(pts)) it->second.end = std::fmax(it->second.end, pts + (std::isnan(dur) ? 0 : dur));
  }
  return out;
}

double BandVolume(const std::string& path, int hz) {
  auto res = RunProcess("ffmpeg", {"-hide_banner", "-nostdin", "-i", path, "-map", "0:a:0", "-af",
                                   "bandpass=f=" + std::to_string(hz) + ":width_type=h:width=100,volumedetect", "-f",
                                   "null", "-"});
  auto at = res.err.find("mean_volume: ");
  if (res.status != 0 || at == std::string::npos) return -200;
  // 13 is the length of "mean_volume: ", so strtod starts at the number.
  double v = std::strtod(res.err.c_str() + at + 13, nullptr);
  // A non-finite reading, such as -inf for silence, gives -200 like a failure.
  return std::isfinite(v) ? v : -200;
}

double SoundOnset(const std::string& path, int aboveHz, int level) {
  auto start = RunProcess("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=start_time",
                                      "-of", "csv=p=0", path});
  // The video stream's start_time in seconds, the zero point of the result.
  double videoStart = std::strtod(start.out.c_str(), nullptr);
  if (start.status != 0 || start.out.empty()) return NAN;
  // Padded with silence from time 0, so a sample's index is its time.
  std::string hp = "highpass=f=" + std::to_string(aboveHz);
  // async=1 with first_pts=0 fills the start and any gaps with silence by time stamp. The
  // high-pass runs twice for a steeper cutoff.
  auto pcm = RunProcess("ffmpeg", {"-v", "error", "-nostdin", "-i", path, "-map", "0:a:0", "-af",
                                   "aresample=async=1:first_pts=0," + hp + "," + hp, "-ac", "1", "-ar", "48000", "-f",
                                   "s16le", "-"});
  if (pcm.status != 0) return NAN;
  // The output is mono s16 at 48000 Hz, little-endian, so the sample at byte i sits at (i/2)/48000
  // s. A first loud sample at byte 96000 gives 1.0 s minus the video start.
  for (size_t i = 0; i + 1 < pcm.out.size(); i += 2) {
    auto v = static_cast<int16_t>(static_cast<uint8_t>(pcm.out[i]) | static_cast<uint8_t>(pcm.out[i + 1]) << 8);
    if (std::abs(static_cast<int>(v)) > level) return static_cast<double>(i / 2) / 48000 - videoStart;
  }
  return NAN;
}

std::string SineStereoPcm(int hz, double seconds, int amplitude) {
  // 0.5 s gives 24000 frames, and each frame takes 4 bytes.
  size_t frames = static_cast<size_t>(seconds * 48000);
  std::string pcm;
  pcm.reserve(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
    // Both channels get the same sample, low byte first.
    for (int ch = 0; ch < 2; ++ch) {
      pcm += static_cast<char>(v & 0xFF);
      pcm += static_cast<char>((v >> 8) & 0xFF);
    }
  }
  return pcm;
}

}  // namespace testsupport
