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

}  // namespace

void FdWriter::Write(std::string_view text) { platform::WriteFd(fd_, text); }

void FileWriter::Write(std::string_view text) { file_.Write(text); }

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
  auto t = platform::LocalNow();
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} [{}] {}\n", t.hour, t.minute, t.second, t.millisecond, tag, text);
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
