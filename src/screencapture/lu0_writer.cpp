/*
 * Sends frames to the bulk OUT endpoint one at a time under a mutex, and counts writes that fail
 * even after the single retry that follows clearing the halt.
 */
#include "screencapture/lu0_writer.h"

#include "xlog/xlog.h"

namespace screencapture {

void lu0Writer::WriteDataToUsb(std::span<const uint8_t> frame) {
  std::lock_guard lock(mu_);
  int timeoutMs = static_cast<int>(timeout_.count());
  auto r = h_->BulkWrite(ep_, frame, timeoutMs);
  // Only this writer's first failure ever gets the clear and retry.
  if (r.err && !cleared_) {
    cleared_ = true;
    h_->ClearHalt(ep_);
    xlog::Warnf("usb write ({} bytes): {}; cleared OUT endpoint, retrying", frame.size(), r.err);
    r = h_->BulkWrite(ep_, frame, timeoutMs);
  }
  if (r.err) {
    fails_++;
    xlog::Errorf("usb write ({} bytes): {}", frame.size(), r.err);
  }
}

}  // namespace screencapture
