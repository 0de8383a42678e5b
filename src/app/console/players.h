#pragma once
// The console's ffplay players: one video window and one sound player
// without a window, both fed through their standard input.
#include <string>
#include <vector>

namespace app {

// ffplay in the program's folder, else on the search path; empty when there is none.
std::string findFFplay();
std::string findFFplay(const std::string& exeDir);

// The primary screen's height in pixels, or 0 when it cannot be had.
int screenHeight();

// The video player's 26 arguments, then "-y" and 85 % of the screen height when it is above 0.
std::vector<std::string> videoPlayerArgs(int screenHeight);
// The sound player's 20 arguments.
std::vector<std::string> audioPlayerArgs();

}  // namespace app
