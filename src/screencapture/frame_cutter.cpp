#include "screencapture/frame_cutter.h"

namespace screencapture {

void FrameCutter::Append(std::span<const uint8_t> data) {
  // Consumed bytes are dropped once they make up half the buffer, so the
  // buffer stays near the size of one read plus one partial packet.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

FrameCutter::Cut FrameCutter::Next() {
  if (Pending() < 4) return {};
  const uint8_t* p = buf_.data() + start_;
  uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  if (length < kMinLength || length > kMaxLength) {
    buf_.clear();
    start_ = 0;
    return {Cut::BadLength, {}, length};
  }
  if (Pending() < length) return {};
  Cut c{Cut::Body, util::Bytes(std::vector<uint8_t>(p + 4, p + length)), length};
  start_ += length;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return c;
}

}  // namespace screencapture
