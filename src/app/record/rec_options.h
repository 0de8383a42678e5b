#pragma once
// What a recording is asked to be, and the ffmpeg runs that make its final
// file: the encoder chain and each run's argument list.
#include <cstdint>
#include <string>
#include <vector>

namespace app {

// Built by the application from the settings recQuality, recFps, recRes,
// recFormat and recMic.
struct recOptions {
  std::string quality;  // "copy" (or empty), "high", "medium", "low"; other texts re-encode at "high"
  double fps = 0;       // output frame rate; 0 keeps the variable rate
  double res = 0;       // largest size of the shorter side; 0 keeps the size
  std::string format;   // "mp4", "mkv" or "mov"; anything else counts as "mp4"
  bool mic = false;     // mix the page's microphone in
};

// "mkv" and "mov" stay; every other value becomes "mp4".
std::string normaliseRecFormat(const std::string& format);

// The encoders to try in order: "copy" alone, or the hardware encoders and
// then libx264 when the picture must be re-encoded.
std::vector<std::string> encoderChain(const recOptions& opts);

// What one finished recording hands to ffmpeg.
struct recFiles {
  std::string tsPath;   // video (MPEG-TS), input 0
  std::string wavPath;  // device audio
  std::string micPath;  // microphone
  std::string path;     // the output
  recOptions opts;      // format already normalised
  int64_t pcm = 0;      // device audio bytes written; 0 when the device sent no sound
  int64_t micPCM = 0;   // microphone bytes written
  int64_t micOut = -1;  // microphone start relative to the first frame, microseconds
};

// The argument list of the ffmpeg run with one encoder choice ("copy" or an
// encoder's name), without the program name.
std::vector<std::string> ffmpegArgs(const recFiles& files, const std::string& choice);

// A number in its shortest form that reads back as the same double, with an
// exponent below 1e-4 and from 1e6 on (30, 29.97, 1e+06): the %g and %v of the
// messages, independent of the locale.
std::string shortestNumber(double v);

}  // namespace app
