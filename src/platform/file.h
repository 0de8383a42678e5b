#pragma once
// An open file descriptor owned by one object, and small file operations.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  enum class Mode { Append, AppendTruncate, Truncate, CreateExclusive, Read };
  // Opens with permission bits 0666 (before the umask) when created.
  static util::Result<File> Open(const std::string& path, Mode mode);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // One write call; returns the bytes written or -1.
  long Write(std::string_view data) const;
  // Writes everything, retrying short writes.
  util::Error WriteAll(std::string_view data) const;
  // WriteAll for a file written from front to back: when the write fails part
  // of the way (a full disk), the part that went in is taken back, so the file
  // still ends on a whole unit of what it holds. On a pipe, as WriteAll.
  util::Error WriteWhole(std::string_view data) const;
  util::Error WriteAt(std::string_view data, uint64_t offset) const;
  long Read(void* buf, size_t n) const;
  // One read at `offset`, leaving the file position as it was; the bytes read or -1.
  long ReadAt(void* buf, size_t n, uint64_t offset) const;
  // The size of the open file, or nothing when it cannot be read.
  std::optional<uint64_t> Size() const;
  void Close();

 private:
  int fd_ = -1;
};

// Reads until the end of input or a read error, handing on each piece as it
// comes (a child's output must be read while it runs, or a full pipe stalls it).
void ReadToEnd(const File& f, const std::function<void(std::string_view)>& take);

// Size of a file, or nothing when it cannot be read.
std::optional<uint64_t> FileSize(const std::string& path);

// The standard streams as they are at the moment of the call.
long WriteFd(int fd, std::string_view data);
long WriteStdout(std::string_view data);
long WriteStderr(std::string_view data);
// Reads standard input up to and including the next line feed, to the end of
// input, or until a read error; returns what was read.
std::string ReadStdinLine();

}  // namespace platform
