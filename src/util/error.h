#pragma once
// An error is a value: empty means success. A message names the failed step;
// a wrapped cause keeps the error it came from, so callers can still recognise
// it; fixed errors are single values compared by identity.
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace util {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message);

  // A new error whose text is `message` and that keeps `cause` recognisable
  // (the `%w` of the message formats).
  static Error Wrap(std::string message, Error cause);

  // A fixed error: made once, compared by identity with `Is`.
  static Error Fixed(std::string message) { return Error(std::move(message)); }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message, or "<nil>" for no error (the `%v` form).
  std::string Message() const;
  const Error* Cause() const { return impl_ ? impl_->cause.get() : nullptr; }

  // True when this error, or one of the causes it wraps, is `target` itself.
  bool Is(const Error& target) const;

  // Same underlying value (not the same text).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

// Formats a new error (libfmt syntax).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a new error that wraps `cause`; the cause's text is where the format puts it.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// A value and an error returned together.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
