#pragma once
// A read-only view of bytes that shares ownership of its buffer, so a slice
// (a sample inside a received packet) stays valid after the packet is gone and
// is never copied.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace util {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> owned)
      : buf_(std::make_shared<const std::vector<uint8_t>>(std::move(owned))), off_(0), len_(buf_->size()) {}
  static Bytes Copy(std::span<const uint8_t> data) { return Bytes(std::vector<uint8_t>(data.begin(), data.end())); }
  static Bytes Copy(std::string_view s) {
    return Bytes(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                                      reinterpret_cast<const uint8_t*>(s.data()) + s.size()));
  }

  const uint8_t* data() const { return buf_ ? buf_->data() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  operator std::span<const uint8_t>() const { return span(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + len_; }

  // A view of [offset, offset+length) sharing this buffer; clamped to the view.
  Bytes Slice(size_t offset, size_t length) const {
    Bytes b = *this;
    if (offset > len_) offset = len_;
    if (length > len_ - offset) length = len_ - offset;
    b.off_ = off_ + offset;
    b.len_ = length;
    return b;
  }
  Bytes Slice(size_t offset) const { return Slice(offset, len_); }

  // True when both views share one buffer (no copy was made).
  bool SharesBufferWith(const Bytes& other) const { return buf_ && buf_ == other.buf_; }

  std::vector<uint8_t> ToVector() const { return {begin(), end()}; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

inline bool operator==(const Bytes& a, const Bytes& b) {
  auto x = a.span(), y = b.span();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace util
