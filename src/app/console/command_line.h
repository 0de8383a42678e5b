#pragma once
// The command line: the console attach rule, the flags that may stand
// anywhere, and the command with its arguments.
#include <string>
#include <vector>

namespace app {

// True when the first argument after the program path, exactly as given, is
// neither "gui" nor begins with "--".
bool shouldAttachConsole(const std::vector<std::string>& args);

enum class Flag { Verbose, Obs, Libusb1, NoUsbDk, Minimized, Mux, ClearHalt, SmallReads, ParallelReads, NoSetConfig };

struct FlagWalk {
  std::vector<std::string> remaining;  // the arguments that are not flags, in their order
  std::vector<Flag> flags;             // the flags found, in their order
};

// Removes every flag wherever it stands (byte for byte, case-sensitive).
FlagWalk walkFlags(const std::vector<std::string>& args);
// Sets the process-wide switch that a flag stands for.
void applyFlag(Flag flag);

// What the remaining arguments ask for.
struct Invocation {
  std::string command;    // "gui" when nothing remains
  std::string videoPath;  // "live"/"record": the output paths, empty for none
  std::string audioPath;
};
Invocation resolveCommand(const std::vector<std::string>& remaining, const std::string& exeDir);

// The ten lines shown for an unknown command.
const std::string& usageText();

}  // namespace app
