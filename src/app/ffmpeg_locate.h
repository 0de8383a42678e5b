#pragma once
// Where the ffmpeg program is: next to ours first, then on the search path.
#include <string>

namespace app {

// The path of ffmpeg, or empty when there is none.
std::string findFFmpeg();
// The same search with the given folder in place of the program's own.
std::string findFFmpeg(const std::string& exeDir);

}  // namespace app
