#pragma once
// The canonical hex dump (16 bytes a line with offset and text column), the
// form of `hexdump -C` without its closing offset line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace screencapture::common {

std::string HexDump(std::span<const uint8_t> data);

// The dump of at most the first `maxBytes` bytes, then "..." when there were
// more: error texts carry device input and end up in the log.
std::string HexDumpCapped(std::span<const uint8_t> data, size_t maxBytes = 256);

}  // namespace screencapture::common
