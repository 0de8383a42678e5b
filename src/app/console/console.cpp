/*
 * Drives the interactive console: menu writes the numbered choices, reads one line and maps it
 * through chooseFromMenu to the argument list of the command it stands for. pause is the wait for
 * Enter that the logger's exit hook and the entry code call; it does nothing unless pauseOnExit is
 * set.
 */
#include "app/console/console.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/common/folders.h"
#include "app/console/run_flags.h"
#include "platform/file.h"
#include "platform/process_info.h"

namespace app {

void pause() {
  // Both the end of run and the crash path call this, so it must stay a no-op for windowed or
  // scripted runs.
  if (!pauseOnExit) return;
  platform::WriteStdout("\nPress Enter to close...");
  platform::ReadStdinLine();
}

bool ownsConsole() { return platform::AloneOnConsole(); }

const std::string& menuText() {
  static const std::string text =
      "\n Tarvex 0.9.0 \u2014 iPhone/iPad -> Linux over USB\n"
      " ----------------------------------------------\n"
      "  1) Live view + sound\n"
      "  2) Live view + sound + output for OBS\n"
      "  3) Output for OBS only (no window)\n"
      "  4) Live view + record to file\n"
      "  5) Diagnostics: list devices\n"
      "  6) Grant USB access (first time only)\n"
      "  7) Take back USB access\n"
      "  0) Exit";
  return text;
}

MenuChoice chooseFromMenu(const std::string& line, const std::string& exeDir, const platform::LocalTime& now) {
  static const char* kSpace = " \t\r\n\v\f";
  auto first = line.find_first_not_of(kSpace);
  // Blanks are trimmed on both sides: " 4\r\n" becomes "4", an empty or blank line becomes "".
  std::string choice = first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  MenuChoice result;
  // Anything but exactly one character, such as "12" or "4a", chooses nothing and yields empty
  // args.
  if (choice.size() != 1) return result;
  switch (choice[0]) {
    case '1': result.args = {"live"}; break;
    case '2':
      result.args = {"live"};
      result.obsOutput = true;
      break;
    case '3': result.args = {"obs"}; break;
    case '4': {
      // Year padded to four digits and the rest to two, so month 3 gives "03" and the names sort
      // by time.
      std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", now.year, now.month, now.day, now.hour,
                                      now.minute, now.second);
      namespace fs = std::filesystem;
      result.args = {"live", (fs::path(exeDir) / ("iphone-" + stamp + ".h264")).string(),
                     (fs::path(exeDir) / ("iphone-" + stamp + ".wav")).string()};
      break;
    }
    case '5': result.args = {"devices"}; break;
    case '6': result.args = {"setup"}; break;
    case '7': result.args = {"remove-filter"}; break;
    default: break;
  }
  return result;
}

std::vector<std::string> menu() {
  platform::WriteStdout(menuText() + "\n");
  platform::WriteStdout("\n Choose: ");
  MenuChoice choice = chooseFromMenu(platform::ReadStdinLine(), exeDirectory(), platform::LocalNow());
  // Only ever sets the switch, never clears one already set by a flag.
  if (choice.obsOutput) obsOutput = true;
  return choice.args;
}

}  // namespace app
