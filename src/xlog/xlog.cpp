#include "xlog/xlog.h"

#include <mutex>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process_info.h"

namespace xlog {

std::function<void()> ExitHook;

namespace {

// The logger's state lives for the whole process and is never destroyed, so a
// thread may still log while the process exits.
struct State {
  std::mutex mu;
  int level = kInfo;
  std::shared_ptr<Writer> console = std::make_shared<FdWriter>(2);
  std::shared_ptr<Writer> file;
};

State& state() {
  static State* s = new State();
  return *s;
}

// One log line: the time of day, the tag and the text.
std::string Line(const char* tag, std::string_view text) {
  auto t = platform::LocalNow();
  return fmt::format("{:02}:{:02}:{:02}.{:03} [{}] {}\n", t.hour, t.minute, t.second, t.millisecond, tag, text);
}

}  // namespace

void FdWriter::Write(std::string_view text) { platform::WriteFd(fd_, text); }

FileWriter::FileWriter(platform::File file, uint64_t limit)
    : file_(std::move(file)),
      limit_(limit),
      lastText_(fmt::format("the log file reached its limit of {} bytes: the log stops here until the next start",
                            limit)),
      lastSize_(Line("WARN", lastText_).size()) {}

void FileWriter::Write(std::string_view text) {
  uint64_t size = file_.Size().value_or(size_);
  // Another start of the program empties a log over its start-up size, even
  // when it then finds this one running: the log goes on then.
  if (stopped_ && size < size_) stopped_ = false;
  if (stopped_) return;
  // Room is kept for the line that ends the log, so the file stays within the limit.
  if (size + text.size() + lastSize_ > limit_) {
    stopped_ = true;
    long n = size + lastSize_ <= limit_ ? file_.Write(Line("WARN", lastText_)) : 0;
    size_ = size + (n > 0 ? static_cast<uint64_t>(n) : 0);
    return;
  }
  long n = file_.Write(text);
  size_ = size + (n > 0 ? static_cast<uint64_t>(n) : 0);
}

void SetLevel(int level) {
  std::lock_guard lock(state().mu);
  state().level = level;
}

void SetOutput(std::shared_ptr<Writer> console) {
  std::lock_guard lock(state().mu);
  state().console = std::move(console);
}

std::shared_ptr<Writer> SetFile(std::shared_ptr<Writer> file) {
  std::lock_guard lock(state().mu);
  std::swap(state().file, file);
  return file;
}

namespace detail {

void Write(int level, const char* tag, std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::string line = Line(tag, text);
  if (s.file) s.file->Write(line);
  if (level <= s.level && s.console) s.console->Write(line);
}

void Fatal(std::string_view text) {
  Write(kError, "FATAL", text);
  if (ExitHook) ExitHook();
  platform::ExitNow(1);
}

void Plain(std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  platform::WriteStdout(text);
  if (s.file) s.file->Write(text);
}

}  // namespace detail
}  // namespace xlog
