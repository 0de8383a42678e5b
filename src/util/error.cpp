/*
 * Errors are shared immutable records, so copies keep one identity; Is walks the wrapped causes
 * comparing that identity.
 */
#include "util/error.h"

namespace util {

Error::Error(std::string message) : impl_(std::make_shared<Impl>(Impl{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, Error cause) {
  Error e;
  e.impl_ = std::make_shared<Impl>(
      Impl{std::move(message), cause ? std::make_shared<const Error>(std::move(cause)) : nullptr});
  return e;
}

std::string Error::Message() const { return impl_ ? impl_->message : std::string("<nil>"); }

bool Error::Is(const Error& target) const {
  if (!target) return !*this;
  // A null target matches only success; otherwise the chain is checked from this error down.
  for (const Error* e = this; e && *e; e = e->Cause()) {
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

}  // namespace util
