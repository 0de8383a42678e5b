/*
 * Locates the ffplay program and builds its two command lines, each reading from standard input
 * ("-i -"): raw H.264 into a window, and raw 48 kHz stereo 16-bit little-endian sound with no
 * display.
 */
#include "app/console/players.h"

#include "app/common/ffmpeg_locate.h"
#include "app/common/folders.h"
#include "platform/screen.h"

namespace app {

// Looks next to the running executable first through the shared program lookup.
std::string findFFplay() { return findFFplay(exeDirectory()); }

std::string findFFplay(const std::string& exeDir) { return findProgram("ffplay", exeDir); }

int screenHeight() { return platform::PrimaryScreenHeight(); }

std::vector<std::string> videoPlayerArgs(int height) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",       "-window_title", "iPhone (Corvane)",
                                   "-fflags",      "nobuffer",  "-flags",      "low_delay",     "-framedrop",
                                   "-probesize",   "32",        "-analyzeduration", "0",        "-sync",
                                   "ext",          "-threads",  "3",           "-flags2",       "fast",
                                   "-f",           "h264",      "-i",          "-",             "-vf",
                                   "setpts=0"};
  // A height of 0 or less, when the screen size is unknown, leaves the window size to ffplay.
  if (height > 0) {
    args.push_back("-y");
    // The window takes 85% of the screen height with integer division: 1080 gives 918, 1440 gives
    // 1224.
    args.push_back(std::to_string(height * 85 / 100));
  }
  return args;
}

std::vector<std::string> audioPlayerArgs() {
  return {"-hide_banner", "-loglevel", "error",  "-nodisp", "-fflags", "nobuffer",  "-flags",
          "low_delay",    "-probesize", "32",    "-analyzeduration", "0", "-f", "s16le",
          "-ar",          "48000",      "-ch_layout", "stereo", "-i", "-"};
}

}  // namespace app
