/*
 * Finds an embedded file by exact path with a linear scan.
 */
#include "app/gui/web_files.h"

namespace app {

const webFile* findWebFile(std::string_view path) {
  for (const auto& f : webFiles())
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace app
