#pragma once
// What the sink needs of a consumer of its stream: the queued writers
// implement it. A unit is shared, never copied per consumer.
#include "util/bytes.h"

namespace app {

class MediaWriter {
 public:
  virtual ~MediaWriter() = default;
  // Hands one access unit or PCM chunk on; the writer may keep the buffer.
  virtual void Write(const util::Bytes& unit) = 0;
  // Runs once; later calls do nothing.
  virtual void Close() = 0;
};

}  // namespace app
