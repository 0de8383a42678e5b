/*
 * Reads and writes the saved "x,y,w,h" geometry text. It also computes an outer window rectangle
 * that scales a picture's aspect ratio into the work area around the window's current centre.
 */
#include "app/gui/window/geometry.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace app {

savedGeometryValue parseGeometry(const std::string& text) {
  int v[4];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // A comma is required before each field but the first; any other character returns the
      // default, with valid false.
      if (p == end || *p != ',') return {};
      ++p;
    }
    if (p != end && *p == '+') ++p;  // from_chars takes only the minus sign
    // from_chars fails on an empty field or a value outside int.
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return {};
    p = next;
  }
  // Trailing text rejects the whole value, e.g. "1,2,300,200x".
  if (p != end) return {};
  savedGeometryValue g{v[0], v[1], v[2], v[3], false};
  g.valid = g.w >= 200 && g.h >= 150;
  return g;
}

std::string formatGeometry(const rect& r) { return fmt::format("{},{},{},{}", r.L, r.T, r.width(), r.height()); }

std::optional<rect> fitRect(int vw, int vh, int chrome, double s, const rect& work, const rect& current) {
  if (vw <= 0 || vh <= 0) return std::nullopt;
  const double workW = work.width(), workH = work.height();
  // Example: workH 1000, chrome 50, s 1 gives 850-50-40 = 760; a 1600x900 picture then gets width
  // 1351 and an outer size of 1367x850.
  const double availH = 0.85 * workH - chrome * s - 40 * s;
  const double maxW = 0.9 * workW;
  if (availH <= 0 || maxW <= 0) return std::nullopt;
  double width = vw * availH / vh;
  double height = availH;
  if (width > maxW) {
    width = maxW;
    height = vh * maxW / vw;
  }
  // The minimum width applies after the aspect fit, so a narrow picture can get a window wider
  // than its ratio.
  width = std::max(width, 360 * s);
  const int outerW = static_cast<int>(width + 16 * s);
  const int outerH = static_cast<int>(height + chrome * s + 40 * s);
  const int cx = (current.L + current.R) / 2, cy = (current.T + current.B) / 2;
  // Only left and top are clamped; the right and bottom edges may pass the work area.
  const int x = std::max(cx - outerW / 2, work.L);
  const int y = std::max(cy - outerH / 2, work.T);
  return rect{x, y, x + outerW, y + outerH};
}

}  // namespace app
