/*
 * Looks for ffmpeg in the program's folder first, then on the search path.
 */
#include "app/ffmpeg_locate.h"

#include <filesystem>
#include <system_error>

#include "app/folders.h"
#include "platform/child_process.h"

namespace app {

std::string findFFmpeg() { return findFFmpeg(exeDirectory()); }

std::string findFFmpeg(const std::string& exeDir) {
  std::error_code ec;
  auto local = std::filesystem::path(exeDir) / "ffmpeg";
  // Through ec a failed check counts as absent instead of throwing.
  if (std::filesystem::exists(local, ec)) return local.string();
  return platform::LookPath("ffmpeg");
}

}  // namespace app
