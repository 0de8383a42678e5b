/*
 * Finds a helper program by first checking a given folder, then the platform's search path.
 * findFFmpeg applies this to ffmpeg, and with no argument it checks the running executable's
 * folder.
 */
#include "app/common/ffmpeg_locate.h"

#include <filesystem>
#include <system_error>

#include "app/common/folders.h"
#include "platform/child_process.h"

namespace app {

std::string findProgram(const std::string& name, const std::string& exeDir) {
  std::error_code ec;
  auto local = std::filesystem::path(exeDir) / name;
  if (std::filesystem::exists(local, ec)) return local.string();
  return platform::LookPath(name);
}

std::string findFFmpeg() { return findFFmpeg(exeDirectory()); }
std::string findFFmpeg(const std::string& exeDir) { return findProgram("ffmpeg", exeDir); }

}  // namespace app
