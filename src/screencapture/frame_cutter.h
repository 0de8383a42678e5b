#pragma once
// Cuts the bulk IN byte stream into packets: each frame is a little-endian
// 32-bit length (itself included) followed by the body.
#include <cstdint>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace screencapture {

class FrameCutter {
 public:
  static constexpr uint32_t kMinLength = 8;
  static constexpr uint32_t kMaxLength = 0x4000000;  // 64 MiB

  void Append(std::span<const uint8_t> data);

  struct Cut {
    enum Kind { NeedMore, Body, BadLength } kind = NeedMore;
    util::Bytes body;     // Body: the frame without its length, in its own buffer
    uint32_t length = 0;  // Body, BadLength: the frame's length field
  };
  // The next whole packet. A length outside [8, 64 MiB] drops every pending
  // byte: the stream cannot be followed past it.
  Cut Next();

  size_t Pending() const { return buf_.size() - start_; }

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // bytes before it are consumed
};

}  // namespace screencapture
