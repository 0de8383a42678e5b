/*
 * Wraps dlopen, dlsym and dlclose in a move-only owner. The handle moves between objects and is
 * closed by whichever object holds it last.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_) dlclose(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_) dlclose(handle_);
}

util::Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
  // Clears any earlier error so that the dlerror after a failed dlopen reports this call only.
  dlerror();
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return {SharedLibrary(), util::Error(why ? why : "unknown error")};
  }
  SharedLibrary lib;
  lib.handle_ = h;
  return {std::move(lib), {}};
}

void* SharedLibrary::Symbol(const std::string& name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name.c_str());
}

}  // namespace platform
