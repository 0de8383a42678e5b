#pragma once
// A shared library loaded while the program runs, unloaded when its owner lets go.
#include <string>

#include "util/error.h"

namespace platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&& o) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Loads by path, or by plain name through the system's ordinary library
  // search. The error carries the system's text.
  static util::Result<SharedLibrary> Open(const std::string& name);

  bool IsOpen() const { return handle_ != nullptr; }
  // The address of an exported symbol, or nullptr when the library has none.
  void* Symbol(const std::string& name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace platform
