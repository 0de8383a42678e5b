/*
 * Trims white space from texts and cleans device texts: DeviceText walks the text one UTF-8
 * sequence at a time, keeping valid non-control characters and writing '?' for each control
 * character or stray byte.
 */
#include "util/text.h"

#include <algorithm>
#include <cstdint>

#include "util/format.h"

namespace util {
namespace {

bool IsControl(uint32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune < 0xA0); }

}  // namespace

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string DeviceText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kDeviceTextMax));
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = Utf8SequenceLength(text, i, &rune);
    bool keep = n > 0 && !IsControl(rune);
    size_t width = keep ? n : 1;
    // Stops before a piece that would not fit whole, so the output never ends inside a sequence.
    if (out.size() + width > kDeviceTextMax) break;
    if (keep)
      out.append(text.substr(i, n));
    else
      out += '?';
    i += n > 0 ? n : 1;
  }
  return out;
}

}  // namespace util
