#pragma once
// A media writer for fuzz targets that touches every byte it gets, so a view
// past its buffer is found.
#include "app/media/media_writer.h"

namespace fuzzsupport {
class TouchingWriter : public app::MediaWriter {
 public:
  void Write(const util::Bytes& unit) override {
    for (uint8_t b : unit) sum += b;
  }
  void Close() override {}
  unsigned sum = 0;
};
}  // namespace fuzzsupport
