/*
 * Turns the argument list after the program path into a console decision, a set of process-wide
 * switches and one command with its paths. The callers' order is walkFlags first, then applyFlag
 * for each flag it found, then resolveCommand on what remains. Flags are pulled out wherever they
 * stand, so "live --obs" and "--obs live" resolve the same. The atomics defined here are also read
 * and set by the console menu and the dispatch.
 */
#include "app/console/command_line.h"

#include <filesystem>
#include <utility>

#include "app/console/run_flags.h"
#include "screencapture/switches.h"
#include "xlog/xlog.h"

namespace app {

// Written by applyFlag and the menu, read when the command is dispatched.
std::atomic<bool> pauseOnExit{false};
std::atomic<bool> obsOutput{false};
std::atomic<bool> useLibusb1{false};
std::atomic<bool> verbose{false};
std::atomic<bool> startMinimized{false};

namespace {

// Matched by exact, whole-argument comparison, so "--obs=1" or "-V" stay in the remaining
// arguments; "-v" and "--verbose" are one flag.
const std::pair<const char*, Flag> kFlags[] = {
    {"-v", Flag::Verbose},          {"--verbose", Flag::Verbose},         {"--obs", Flag::Obs},
    {"--libusb1", Flag::Libusb1},   {"--no-usbdk", Flag::NoUsbDk},        {"--minimized", Flag::Minimized},
    {"--mux", Flag::Mux},           {"--clear-halt", Flag::ClearHalt},    {"--small-reads", Flag::SmallReads},
    {"--parallel-reads", Flag::ParallelReads}, {"--no-setconfig", Flag::NoSetConfig},
};

}  // namespace

bool shouldAttachConsole(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args.front();
  // The rfind at position 0 is a prefix test: "--obs live" gives false, while "live" or "-v" gives
  // true.
  return first != "gui" && first.rfind("--", 0) != 0;
}

FlagWalk walkFlags(const std::vector<std::string>& args) {
  FlagWalk walk;
  for (const auto& arg : args) {
    bool isFlag = false;
    // A repeated flag is listed again; applying it twice sets the same values.
    for (const auto& [name, flag] : kFlags) {
      if (arg == name) {
        walk.flags.push_back(flag);
        isFlag = true;
        break;
      }
    }
    if (!isFlag) walk.remaining.push_back(arg);
  }
  return walk;
}

void applyFlag(Flag flag) {
  switch (flag) {
    case Flag::Verbose:
      verbose = true;
      xlog::SetLevel(xlog::kDebug);
      screencapture::SetLibusbLogLevel(4);
      break;
    case Flag::Obs: obsOutput = true; break;
    case Flag::Libusb1: useLibusb1 = true; break;
    case Flag::NoUsbDk: screencapture::SetUseUsbDk(false); break;
    case Flag::Minimized: startMinimized = true; break;
    case Flag::Mux: screencapture::MuxHandshake = true; break;
    case Flag::ClearHalt: screencapture::ClearHaltOnStart = true; break;
    case Flag::SmallReads: screencapture::ReadSize = 512; break;
    case Flag::ParallelReads: screencapture::ParallelReads = 4; break;
    case Flag::NoSetConfig: screencapture::AllowSetConfiguration = false; break;
  }
}

Invocation resolveCommand(const std::vector<std::string>& remaining, const std::string& exeDir) {
  Invocation inv;
  // With no command left, for example "corvane --minimized", the windowed application is chosen.
  inv.command = remaining.empty() ? "gui" : remaining.front();
  // True with the command plus at least two paths; anything after the second path is ignored.
  // "live out.h264" alone gets no paths, so no files.
  bool twoPaths = remaining.size() >= 3;
  if (inv.command == "live" && twoPaths) {
    inv.videoPath = remaining[1];
    inv.audioPath = remaining[2];
  } else if (inv.command == "record") {
    namespace fs = std::filesystem;
    // "record" with fewer than two paths writes both files next to the executable.
    inv.videoPath = twoPaths ? remaining[1] : (fs::path(exeDir) / "iphone.h264").string();
    inv.audioPath = twoPaths ? remaining[2] : (fs::path(exeDir) / "iphone.wav").string();
  }
  return inv;
}

const std::string& usageText() {
  static const std::string text =
      "Usage:\n"
      "  corvane devices                 list iPhones and their USB configurations (diagnostics)\n"
      "  corvane live [out.h264 out.wav] live view + sound (needs ffplay), optional recording\n"
      "  corvane record [out.h264 out.wav] record screen (H.264) and sound (WAV) until Ctrl+C\n"
      "  corvane obs                     only stream to OBS: Media Source, input udp://127.0.0.1:5000, format mpegts\n"
      "  --obs        with live/record: also stream to OBS\n"
      "  corvane setup | remove-filter   grant / take back USB access to the iPhone and Android phone (udev rules)\n"
      "  --libusb1    use the old backend (libusb-1.0; needs the same USB access as setup)\n"
      "  add -v for verbose logs. A full log is always written to log.txt\n"
      "  in the data folder (~/.local/share/Corvane, or $XDG_DATA_HOME/Corvane)\n";
  return text;
}

}  // namespace app
