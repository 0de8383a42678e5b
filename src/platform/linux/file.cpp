/*
 * Implements File over raw POSIX descriptors opened close-on-exec, with reads and writes retried
 * on EINTR, plus the free helpers for sizes and the standard streams. WriteAll and WriteAt loop
 * over partial writes. WriteWhole records the position first, so that a failed write can be cut
 * back to it.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

File& File::operator=(File&& o) noexcept {
  // Self-move is guarded; without the check, Close would shut the descriptor being kept.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

util::Result<File> File::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case Mode::AppendTruncate: flags |= O_WRONLY | O_CREAT | O_APPEND | O_TRUNC; break;
    case Mode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::CreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case Mode::Read: flags |= O_RDONLY; break;
  }
  // The mode 0666 applies only when O_CREAT creates the file.
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return {File(), util::Errorf("open {}: {}", path, strerror(errno))};
  return {File(fd), {}};
}

long File::Write(std::string_view data) const {
  if (fd_ < 0) return -1;
  return ::write(fd_, data.data(), data.size());
}

util::Error File::WriteAll(std::string_view data) const {
  while (!data.empty()) {
    long n = Write(data);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write on non-empty data is reported as a short write instead of looping forever.
    if (n <= 0) return util::Errorf("write: {}", n < 0 ? strerror(errno) : "short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Error File::WriteWhole(std::string_view data) const {
  // On a pipe lseek fails with -1, so no truncation is tried.
  off_t end = ::lseek(fd_, 0, SEEK_CUR);
  util::Error err = WriteAll(data);
  // Truncating to the old position drops the partial data; the seek then puts the position back
  // there for the next write.
  if (err && end >= 0 && ::ftruncate(fd_, end) == 0) (void)::lseek(fd_, end, SEEK_SET);
  return err;
}

util::Error File::WriteAt(std::string_view data, uint64_t offset) const {
  while (!data.empty()) {
    // pwrite leaves the descriptor's file position unchanged, while offset advances past each
    // partial write.
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Errorf("write: {}", n < 0 ? strerror(errno) : "short write");
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

long File::Read(void* buf, size_t n) const {
  if (fd_ < 0) return -1;
  ssize_t r;
  do {
    r = ::read(fd_, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

long File::ReadAt(void* buf, size_t n, uint64_t offset) const {
  if (fd_ < 0) return -1;
  ssize_t r;
  do {
    r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  return r;
}

std::optional<uint64_t> File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ReadToEnd(const File& f, const std::function<void(std::string_view)>& take) {
  char buf[4096];
  for (;;) {
    long n = f.Read(buf, sizeof buf);
    // Zero means end of input and a negative value a read error after EINTR retries; both end the
    // loop silently.
    if (n <= 0) return;
    take(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// One unretried write each; the caller handles short writes and -1.
long WriteFd(int fd, std::string_view data) { return ::write(fd, data.data(), data.size()); }
long WriteStdout(std::string_view data) { return ::write(STDOUT_FILENO, data.data(), data.size()); }
long WriteStderr(std::string_view data) { return ::write(STDERR_FILENO, data.data(), data.size()); }

std::string ReadStdinLine() {
  // Byte by byte so nothing after the line feed is taken from the input.
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace platform
