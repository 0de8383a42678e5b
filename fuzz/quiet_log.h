#pragma once
// Fuzz targets keep the logger quiet: parse failures of damaged input are
// expected by the thousand.
#include <memory>
#include <string_view>

#include "xlog/xlog.h"

namespace fuzzsupport {
struct NullWriter : xlog::Writer {
  void Write(std::string_view) override {}
};
inline void QuietLog() {
  xlog::SetOutput(std::make_shared<NullWriter>());
  xlog::SetFile(nullptr);
}
}  // namespace fuzzsupport
