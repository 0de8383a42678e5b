/*
 * RecordingWriter keeps each unit it gets and counts closes, and can add both to an event list
 * that several writers share, so a test sees their order. LogCapture puts its own sink in as
 * xlog's file output while it lives and puts the previous one back when destroyed. Reads copy the
 * text under the sink's lock.
 */
#include "support/media_recording.h"

#include <sstream>

namespace testsupport {

void RecordingWriter::Write(const util::Bytes& unit) {
  units.push_back(unit);
  if (events_) events_->push_back(name_ + " write");
}

void RecordingWriter::Close() {
  closes++;
  if (events_) events_->push_back(name_ + " close");
}

struct LogCapture::Sink : xlog::Writer {
  void Write(std::string_view text) override {
    std::lock_guard lock(mu);
    all.append(text);
  }
  mutable std::mutex mu;
  std::string all;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = xlog::SetFile(sink_); }

LogCapture::~LogCapture() { xlog::SetFile(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(sink_->mu);
  return sink_->all;
}

size_t LogCapture::Count(std::string_view needle) const {
  const std::string text = Text();
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
