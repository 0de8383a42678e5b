/*
 * Turns the recording options into ffmpeg invocations: a normalised container, the encoders to try
 * in order, and, for each choice, an argument list that joins the TS video with the device and
 * microphone WAVs. shortestNumber formats the frame rate for the fps filter and for messages.
 */
#include "app/record/rec_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace app {

std::string normaliseRecFormat(const std::string& format) {
  return format == "mkv" || format == "mov" ? format : "mp4";
}

std::vector<std::string> encoderChain(const recOptions& opts) {
  // Any quality other than empty or "copy", or a positive fps or res, forces re-encoding.
  bool reencode = (!opts.quality.empty() && opts.quality != "copy") || opts.fps > 0 || opts.res > 0;
  if (!reencode) return {"copy"};
  return {"h264_nvenc", "h264_mf", "h264_qsv", "h264_amf", "libx264"};
}

std::string shortestNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits come as d.ddde±XX; the exponent decides the form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // Examples: 29.97 gives "2.997e+01", exponent 1, digits "2997", so "29.97"; 30 gives "3e+01",
  // padded to "30"; 0.001 gives "1e-03", so "0." + "00" + "1"; 1e6 stays "1e+06".
  if (exp < -4 || exp >= 6) return sci;
  bool neg = sci[0] == '-';
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  std::string out = neg ? "-" : "";
  if (exp < 0) {
    // Exponent -3 puts two zeros between the point and the digits.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

namespace {

const char* X264Crf(const std::string& quality) {
  if (quality == "medium") return "23";
  if (quality == "low") return "28";
  // Every other quality text, "high" included, gets the highest setting.
  return "18";
}

const char* Bitrate(const std::string& quality) {
  if (quality == "medium") return "8M";
  if (quality == "low") return "4M";
  return "16M";
}

}  // namespace

std::vector<std::string> ffmpegArgs(const recFiles& f, const std::string& choice) {
  // The device sound is input 1 and the microphone input 2; alone, either one is input 1.
  bool audio = f.pcm > 0, mic = f.micPCM > 0;
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", f.tsPath};
  // The WAV headers hold 32-bit sizes that wrap after 4 GiB: ffmpeg is told
  // to read each file to its end instead.
  if (audio) a.insert(a.end(), {"-ignore_length", "1", "-i", f.wavPath});
  // An unknown microphone start (-1) counts as no delay.
  const int64_t micOut = std::max<int64_t>(f.micOut, 0);
  if (mic) {
    // amix takes no notice of an input's -itsoffset: mixed, the microphone is
    // delayed inside the filter graph instead.
    if (!audio) a.insert(a.end(), {"-itsoffset", fmt::format("{:.3f}", static_cast<double>(micOut) / 1e6)});
    a.insert(a.end(), {"-ignore_length", "1", "-i", f.micPath});
  }
  a.insert(a.end(), {"-map", "0:v:0"});
  if (audio && mic) {
    // 250000 µs becomes 12000 samples; amix follows the device sound's length and keeps both
    // levels.
    int64_t delay = micOut * 48000 / 1000000;  // in samples, so the start is exact
    a.insert(a.end(), {"-filter_complex",
                       fmt::format("[2:a]adelay=delays={}S:all=1[m];[1:a][m]amix=inputs=2:duration=first:normalize=0[a]",
                                   delay),
                       "-map", "[a]"});
  } else if (audio || mic) {
    a.insert(a.end(), {"-map", "1:a:0"});
  }
  if (audio || mic) a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k"});
  if (choice == "copy") {
    a.insert(a.end(), {"-c:v", "copy"});
  } else {
    std::string filters;
    if (f.opts.fps > 0) filters += "fps=" + shortestNumber(f.opts.fps) + ",";
    if (f.opts.res > 0) {
      // Truncated like an integer conversion; absurd sizes are capped rather than overflowing.
      long long r = static_cast<long long>(std::fmin(f.opts.res, 1e9));
      // The shorter side is capped at r without upscaling; -2 keeps the aspect ratio with an even
      // size.
      filters += fmt::format("scale=w='if(lt(iw,ih),min(iw,{0}),-2)':h='if(lt(iw,ih),-2,min(ih,{0}))',", r);
    }
    filters += "format=yuv420p";
    a.insert(a.end(), {"-vf", filters});
    // Without an fps filter, the frames keep their own timestamps.
    if (f.opts.fps == 0) a.insert(a.end(), {"-fps_mode", "vfr"});
    a.insert(a.end(), {"-c:v", choice});
    if (choice == "libx264") {
      a.insert(a.end(), {"-preset", "veryfast", "-crf", X264Crf(f.opts.quality)});
    } else {
      a.insert(a.end(), {"-b:v", Bitrate(f.opts.quality)});
    }
  }
  // Moves the index to the file's start for MP4 and MOV.
  if (f.opts.format != "mkv") a.insert(a.end(), {"-movflags", "+faststart"});
  a.push_back(f.path);
  return a;
}

}  // namespace app
