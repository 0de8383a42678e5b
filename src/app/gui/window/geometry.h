#pragma once
// The pure parts of window placement: reading a saved geometry, and the size
// that fits a picture into the work area.
#include <optional>
#include <string>

#include "app/gui/window/window_kit.h"

namespace app {

// A window's saved outer geometry: left, top, width and height.
struct savedGeometryValue {
  int x = 0, y = 0, w = 0, h = 0;
  bool valid = false;
};

// Reads "x,y,w,h" (four optionally signed integers separated by commas); valid
// when all four are there and the size is at least 200 x 150.
savedGeometryValue parseGeometry(const std::string& text);
// The text stored for a rectangle.
std::string formatGeometry(const rect& r);

// The outer rectangle that fits a picture of vw x vh with a page bar of
// `chrome` page pixels at the scale `s`, keeping the current centre and not
// starting left of or above the work area. Nothing for an empty picture or a
// work area too small to leave room for it.
std::optional<rect> fitRect(int vw, int vh, int chrome, double s, const rect& work, const rect& current);

}  // namespace app
