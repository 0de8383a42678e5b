#pragma once
// Where the helper programs (ffmpeg, ffplay) are: next to ours first, then on
// the search path.
#include <string>

namespace app {

// The file `name` in `exeDir` when it exists, else `name` found on the search
// path; empty when there is neither.
std::string findProgram(const std::string& name, const std::string& exeDir);

// The path of ffmpeg, or empty when there is none.
std::string findFFmpeg();
// The same search with the given folder in place of the program's own.
std::string findFFmpeg(const std::string& exeDir);

}  // namespace app
