/*
 * Derives the program's folders from the executable's location and the environment, creating each
 * on request and falling back when that fails. dataDir takes LOCALAPPDATA, then XDG_DATA_HOME,
 * then HOME/.local/share, and the executable's folder when none of these is set. userSubdir puts a
 * folder under HOME, or under the executable's folder without HOME, and falls back to dataDir.
 */
#include "app/common/folders.h"

#include <filesystem>
#include <system_error>

#include "platform/process_info.h"

namespace app {
namespace fs = std::filesystem;

namespace {

std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  // A trailing slash is dropped, but a lone "/" is kept; "/a/b/" becomes "/a/b".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool CreateAll(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder counts as success, and a path that exists as a file counts as failure.
  return !ec && fs::is_directory(dir, ec);
}

}  // namespace

std::string exeDirectory() {
  auto exe = platform::ExecutablePath();
  if (!exe) return ".";
  return Clean(fs::path(*exe).parent_path());
}

std::string dataDir() {
  std::string exeDir = exeDirectory();
  // The first of these that is set names the folder that holds ours.
  std::string base = platform::Getenv("LOCALAPPDATA");
  if (base.empty()) base = platform::Getenv("XDG_DATA_HOME");
  if (base.empty() && !platform::Getenv("HOME").empty()) base = platform::Getenv("HOME") + "/.local/share";
  std::string dir = base.empty() ? exeDir : Clean(fs::path(base) / "Corvane");
  // The outcome of the create is not checked, so the path is returned even when the folder could
  // not be made.
  CreateAll(dir);
  return dir;
}

std::string userSubdir(const std::string& kind) {
  std::string home = platform::Getenv("HOME");
  std::string dir = home.empty() ? Clean(fs::path(exeDirectory()) / kind) : Clean(fs::path(home) / kind / "Corvane");
  if (!CreateAll(dir)) return dataDir();
  return dir;
}

std::string mediaDir() { return userSubdir("Videos"); }
std::string shotDir() { return userSubdir("Pictures"); }

void hideWindow(platform::ChildSpec& spec) {
  spec.newProcessGroup = true;
  spec.stdinMode = platform::ChildSpec::Stream::Null;
}

}  // namespace app
