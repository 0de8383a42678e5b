#pragma once
// The real program against the fake libusb-1.0, with its own data and home
// folders and the devices named in FAKEUSB1_DEVICES.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "running_program.h"
#include "support/h264_clip.h"
#include "support/recorder_probe.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace consoletest {

class Console : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> Env(const std::string& devices) {
    return {{"LOCALAPPDATA", dir.str()},
            {"HOME", dir.str()},
            {"XDG_DATA_HOME", ""},
            {"DISPLAY", ""},
            {"LD_LIBRARY_PATH", CORVANE_FAKEUSB1_DIR},
            {"FAKEUSB1_DEVICES", devices}};
  }
  testsupport::ProcessResult Run(const std::vector<std::string>& args, const std::string& devices,
                                 const std::string& input = "") {
    return testsupport::RunProcess(CORVANE_BINARY, args, input, Env(devices));
  }
  std::string Log() { return testsupport::ReadFile(dir / "Corvane" / "log.txt"); }

  testsupport::TempDir dir;
};

constexpr int kFrames = 24;
constexpr int kFps = 30;
constexpr uint64_t kPcmPerFrame = 48000 / kFps * 4;

inline void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The clip for the virtual iPhone to play once: its avcC record and AVCC
// access units; by default the short clip of kFrames.
inline std::string WriteClipFile(const std::filesystem::path& path, int frames = kFrames) {
  testsupport::H264ClipOptions o;
  o.frames = frames;
  o.fps = kFps;
  o.gop = 12;
  if (frames > kFrames) o.width = o.height = 64;  // a long clip is made quickly
  const testsupport::H264Clip* clip = testsupport::MakeH264Clip(o);
  if (!clip) return "";
  std::string out = "VIP1";
  PutU32(out, static_cast<uint32_t>(clip->avcC.size()));
  out.append(clip->avcC.begin(), clip->avcC.end());
  PutU32(out, kFps);
  PutU32(out, static_cast<uint32_t>(clip->accessUnitsAvcc.size()));
  for (const auto& au : clip->accessUnitsAvcc) {
    PutU32(out, static_cast<uint32_t>(au.size()));
    out.append(au.begin(), au.end());
  }
  testsupport::WriteFile(path, out);
  return path.string();
}

inline uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A WAV file's size once the whole sound of a clip of that many frames is in it.
constexpr uint64_t kWholeSound = 44 + kFrames * kPcmPerFrame;
constexpr uint64_t WholeSound(int frames) { return 44 + static_cast<uint64_t>(frames) * kPcmPerFrame; }

inline uint64_t SizeOrZero(const std::filesystem::path& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Waits until the WAV file holds the clip's whole sound.
inline bool WaitForWholeSound(const std::filesystem::path& wav, int frames = kFrames) {
  return testsupport::WaitUntil([&] { return SizeOrZero(wav) == WholeSound(frames); });
}

// The video frames that the program's statistics lines have counted so far:
// each line gives the frames of its 5 s period, to a tenth of a frame per
// second, so the sum is exact.
inline int FramesReported(const std::string& err) {
  const std::string mark = "streaming: ";
  double frames = 0;
  for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1))
    frames += std::atof(err.c_str() + at + mark.size()) * 5;
  return static_cast<int>(frames + 0.5);
}

// Waits until the whole clip has come: its sound is in the WAV file, or the
// program's statistics say the stream went quiet once it had begun (the
// virtual iPhone plays its clip in one go). A sound file may be created only
// at the stop: when the sound runs ahead of the first frame it is held.
inline bool WaitForTheClip(RunningProgram& p, const std::filesystem::path& wav) {
  const std::string quiet = "streaming: 0.0 fps video, 0 kB/s audio";
  return testsupport::WaitUntil([&] {
    if (SizeOrZero(wav) == kWholeSound) return true;
    std::string err = p.Err();
    size_t begun = err.find("streaming: ");
    while (begun != std::string::npos && err.compare(begun, quiet.size(), quiet) == 0) begun = err.find("streaming: ", begun + 1);
    return begun != std::string::npos && err.find(quiet, begun) != std::string::npos;
  });
}

// The number of video frames ffprobe reads in an H.264 file, as it prints it,
// or its error.
inline std::string VideoFrames(const std::filesystem::path& video) {
  auto probe = testsupport::CountVideoFrames(video.string());
  return probe.status == 0 ? probe.out : "ffprobe failed: " + probe.err;
}

// The stand-in players and relays still running in this test's own process
// namespace (see testsupport::RanInOwnNamespaces): the programs in `bin`, or
// the "sleep 600" that such a script becomes. One that ended and was not
// collected does not count.
inline size_t StandInsRunning(const std::filesystem::path& bin) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testsupport::ReadFile(entry.path() / "cmdline");
    std::string stat = testsupport::ReadFile(entry.path() / "stat");
    auto state = stat.rfind(") ");
    if (state == std::string::npos || stat[state + 2] == 'Z') continue;
    if (cmdline.find(bin.string()) != std::string::npos || cmdline.rfind(std::string("sleep\0" "600", 9), 0) == 0) n++;
  }
  return n;
}

// Writes a stand-in program into `bin` that takes its input and then, like a
// real player window, stays until it is ended.
inline void WriteLingeringStandIn(const std::filesystem::path& bin, const std::string& name) {
  std::filesystem::create_directories(bin);
  testsupport::WriteFile(bin / name, "#!/bin/sh\nexec 2>/dev/null\ncat > /dev/null\nexec sleep 600\n");
  std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
}

}  // namespace consoletest
