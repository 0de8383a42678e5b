#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/file.h"

namespace platform {

namespace {

std::string TempName(const std::string& path) {
  // Unique per call, so concurrent callers never share a temporary file.
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

util::Error ReplaceFileContent(const std::string& path, std::string_view data) {
  std::string tmp = TempName(path);
  auto [file, err] = File::Open(tmp, File::Mode::CreateExclusive);
  if (err) return err;
  err = file.WriteAll(data);
  if (!err && fsync(file.fd()) != 0) err = util::Errorf("sync {}: {}", tmp, strerror(errno));
  file.Close();
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = util::Errorf("rename {}: {}", path, strerror(errno));
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  // Makes the rename itself durable; a failure here leaves a complete file either way.
  int dir = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace platform
