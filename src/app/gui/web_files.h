#pragma once
// The pages and assets, embedded into the program when it is built: every
// file under web/ with its path relative to that folder and its content type.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace app {

struct webFile {
  std::string_view path;  // "index.html", "assets/i18n.js"
  std::span<const uint8_t> data;
  std::string_view contentType;
};

// Sorted by path.
const std::vector<webFile>& webFiles();
// Nothing when the file is not embedded.
const webFile* findWebFile(std::string_view path);

}  // namespace app
