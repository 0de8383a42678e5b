#pragma once
// The console: the pause at the end of a run and the numbered menu.
#include <string>
#include <vector>

#include "platform/clock.h"

namespace app {

// Waits for Enter when the run is marked to pause; the logger's exit hook.
void pause();

// True when this process is alone on its console.
bool ownsConsole();

// The menu's lines, as written before the prompt.
const std::string& menuText();

struct MenuChoice {
  std::vector<std::string> args;  // empty: nothing chosen
  bool obsOutput = false;         // choice 2 also streams to streaming software
};
// The choice that a line typed at the prompt makes; `now` stamps the file names of choice 4.
MenuChoice chooseFromMenu(const std::string& line, const std::string& exeDir, const platform::LocalTime& now);

// Shows the menu, reads one line and returns the chosen argument list (setting `obsOutput` for choice 2).
std::vector<std::string> menu();

}  // namespace app
