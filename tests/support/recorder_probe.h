#pragma once
// What ffprobe and ffmpeg say about a finished recording.
#include <map>
#include <string>

#include "support/run_process.h"

namespace testsupport {

struct ProbedStream {
  std::string codecType;  // "video", "audio"
  std::string codecName;
  int width = 0, height = 0;
  std::string avgFrameRate;
  int packets = 0;
  double end = 0;  // the last packet's time stamp plus its duration, seconds
};

// The streams of a media file by index (empty when ffprobe fails). The end is
// measured from the packets, since MKV carries no stream durations.
std::map<int, ProbedStream> ProbeRecording(const std::string& path);

// The mean volume in dB of the first audio stream after a narrow band-pass
// filter around `hz`; -200 when the band is silent or ffmpeg fails.
double BandVolume(const std::string& path, int hz);

// Seconds from the first video frame to the first sample of the first audio
// stream that, high-passed at `aboveHz`, exceeds `level` (of 32767); NaN when
// none does or ffmpeg fails. The audio is placed by its time stamps.
double SoundOnset(const std::string& path, int aboveHz, int level);

// ffprobe counting the first video stream's frames: its status, the count
// as it prints it ("45\n"), and on err what it found wrong while decoding.
ProcessResult CountVideoFrames(const std::string& path);

// What ffprobe reads in a WAV file: its codec, rate, channels and duration as
// "codec_name=...\nsample_rate=...\nchannels=...\nduration=...\n", or its
// complaint when it cannot read the file.
std::string ProbeWav(const std::string& path);

// Interleaved 16-bit stereo PCM of a sine tone at 48 kHz.
std::string SineStereoPcm(int hz, double seconds, int amplitude);

}  // namespace testsupport
