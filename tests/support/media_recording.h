#pragma once
// Test stand-ins around the media sink: a writer that keeps what it receives
// and a capture of the log lines written meanwhile.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/media/media_writer.h"
#include "util/bytes.h"
#include "xlog/xlog.h"

namespace testsupport {

// Keeps every unit; adds "<name> write" and "<name> close" to a shared event list.
class RecordingWriter : public app::MediaWriter {
 public:
  RecordingWriter(std::string name, std::shared_ptr<std::vector<std::string>> events)
      : name_(std::move(name)), events_(std::move(events)) {}
  void Write(const util::Bytes& unit) override;
  void Close() override;

  std::vector<util::Bytes> units;
  int closes = 0;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> events_;
};

// Collects the log file stream while it lives (console output is left alone).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  std::string Text() const;
  // How often `needle` occurs in the text.
  size_t Count(std::string_view needle) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<xlog::Writer> previous_;
};

}  // namespace testsupport
