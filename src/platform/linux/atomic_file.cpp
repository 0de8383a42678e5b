/*
 * Replaces a file's content by writing a uniquely named temporary file beside it, syncing it to
 * disk, renaming it over the target and then syncing the folder. Both public overloads go through
 * one routine. The overload that takes a mode creates the temporary with exactly those permission
 * bits; the other uses File's 0666 less the umask.
 */
#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "platform/file.h"

namespace platform {

namespace {

// Example: path /etc/x in process 42 gives /etc/x.tmp-42-0, then /etc/x.tmp-42-1 on the next call.
std::string TempName(const std::string& path) {
  // Unique per call, so concurrent callers never share a temporary file.
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// The folder whose entry the rename changes: "a" gives ".", "/a" gives "/", "d/a" gives "d".
std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

util::Result<File> CreateTemp(const std::string& tmp, std::optional<unsigned> mode) {
  // Without a mode the temporary gets 0666 less the umask; O_EXCL fails rather than reuse an
  // existing file.
  if (!mode) return File::Open(tmp, File::Mode::CreateExclusive);
  File file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, *mode & 0777));
  if (!file.IsOpen()) return {File(), util::Errorf("open {}: {}", tmp, strerror(errno))};
  // The umask may have narrowed the bits; widening them back stays within `mode`.
  if (fchmod(file.fd(), *mode & 0777) != 0) {
    auto err = util::Errorf("chmod {}: {}", tmp, strerror(errno));
    unlink(tmp.c_str());
    return {File(), err};
  }
  return {std::move(file), {}};
}

util::Error Replace(const std::string& path, std::string_view data, std::optional<unsigned> mode) {
  std::string tmp = TempName(path);
  auto [file, err] = CreateTemp(tmp, mode);
  if (err) return err;
  err = file.WriteAll(data);
  if (!err && fsync(file.fd()) != 0) err = util::Errorf("sync {}: {}", tmp, strerror(errno));
  file.Close();
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = util::Errorf("rename {}: {}", path, strerror(errno));
  // Any failure up to and including the rename removes the temporary and leaves the target as it
  // was.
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

}  // namespace

util::Error ReplaceFileContent(const std::string& path, std::string_view data) {
  return Replace(path, data, std::nullopt);
}

util::Error ReplaceFileContent(const std::string& path, std::string_view data, unsigned mode) {
  return Replace(path, data, mode);
}

}  // namespace platform
