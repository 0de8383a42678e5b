#pragma once
// The process-wide logger: one line per message with the time of day and a
// level tag; every line goes to the log file, and to the console stream when
// its level is at most the threshold. One lock keeps lines whole.
//
// Threads: every function may be called from any thread; one lock keeps
// lines whole and orders the level and output changes with the writes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "platform/file.h"
#include "util/error.h"

namespace xlog {

// A destination of log text. Writes are single calls whose result is ignored.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
};

// Writes to a file descriptor that it does not own (standard error).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// Owns an open file (the log file) and closes it when the last user lets go.
// The file never grows past `limit` bytes: the text that would pass it is
// replaced by one warning line saying that the log stops there, and nothing
// is written after that unless the file is emptied (another copy of the
// program starting). The limit counts the file's own size, so what a nested
// run or another copy of the program appended counts too.
//
// Threads: one caller at a time (the logger calls it under its lock).
class FileWriter : public Writer {
 public:
  FileWriter(platform::File file, uint64_t limit);
  void Write(std::string_view text) override;

 private:
  platform::File file_;
  const uint64_t limit_;
  const std::string lastText_;  // the text of the line that ends the log
  const size_t lastSize_;       // that line's size (its time of day is of fixed width)
  uint64_t size_ = 0;  // after the last write: the size to use when it cannot be read
  bool stopped_ = false;
};

enum Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

void SetLevel(int level);
void SetOutput(std::shared_ptr<Writer> console);
// Replaces the file stream (nullptr: none) and returns the one it replaced.
std::shared_ptr<Writer> SetFile(std::shared_ptr<Writer> file);

// Run by the fatal operations before the process ends. Set once at start-up,
// before other threads exist; read without the lock.
extern std::function<void()> ExitHook;

namespace detail {
void Write(int level, const char* tag, std::string_view text);
[[noreturn]] void Fatal(std::string_view text);
void Plain(std::string_view text);

template <typename T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

// The default text of each value, joined with a blank between two neighbours
// only when neither of them is a text.
template <typename First, typename... Rest>
std::string Join(const First& first, const Rest&... rest) {
  std::string out = fmt::format("{}", first);
  [[maybe_unused]] bool prevText = IsText<First>;
  (
      [&] {
        bool isText = IsText<Rest>;
        if (!prevText && !isText) out += ' ';
        out += fmt::format("{}", rest);
        prevText = isText;
      }(),
      ...);
  return out;
}
inline std::string Join() { return {}; }
}  // namespace detail

template <typename... A> void Error(const A&... a) { detail::Write(kError, "ERROR", detail::Join(a...)); }
template <typename... A> void Warn(const A&... a) { detail::Write(kWarn, "WARN", detail::Join(a...)); }
template <typename... A> void Info(const A&... a) { detail::Write(kInfo, "INFO", detail::Join(a...)); }
template <typename... A> void Debug(const A&... a) { detail::Write(kDebug, "DEBUG", detail::Join(a...)); }
template <typename... A> [[noreturn]] void Fatal(const A&... a) { detail::Fatal(detail::Join(a...)); }

template <typename... A> void Errorf(fmt::format_string<A...> f, A&&... a) {
  detail::Write(kError, "ERROR", fmt::format(f, std::forward<A>(a)...));
}
template <typename... A> void Warnf(fmt::format_string<A...> f, A&&... a) {
  detail::Write(kWarn, "WARN", fmt::format(f, std::forward<A>(a)...));
}
template <typename... A> void Infof(fmt::format_string<A...> f, A&&... a) {
  detail::Write(kInfo, "INFO", fmt::format(f, std::forward<A>(a)...));
}
template <typename... A> void Debugf(fmt::format_string<A...> f, A&&... a) {
  detail::Write(kDebug, "DEBUG", fmt::format(f, std::forward<A>(a)...));
}
template <typename... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  detail::Fatal(fmt::format(f, std::forward<A>(a)...));
}

// Plain output to standard output and the log file: no time, no tag, no line feed.
template <typename... A> void Printf(fmt::format_string<A...> f, A&&... a) {
  detail::Plain(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace xlog
