/*
 * Picks the iPhone and iPad instance IDs out of the device tree's nodes by matching each ID's
 * text, and tells whether such a device is connected while the libusb0 discovery finds none.
 * appleWithoutFilter runs connectedAppleInstances over enumUSB, then asks
 * screencapture::DevicePresent.
 */
#include "app/drivers/apple_instances.h"

#include <algorithm>
#include <set>

#include "aoa/text.h"
#include "screencapture/discovery_libusb0.h"

namespace app {
namespace {

// Upper-case hex digits only: every caller passes text that has already been upper-cased.
bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool LetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool appleInstancePattern(std::string_view id) {
  constexpr std::string_view kPrefix = "USB\\VID_05AC&PID_12";  // then two hex digits, '\', the rest
  std::string up = aoa::Upper(id);
  // The four extra characters are two hex digits, the backslash and at least one character after
  // it, so the indexes below stay in range.
  if (up.size() < kPrefix.size() + 4 || !up.starts_with(kPrefix)) return false;
  size_t i = kPrefix.size();
  if (!HexDigit(up[i]) || !HexDigit(up[i + 1]) || up[i + 2] != '\\') return false;
  return std::all_of(up.begin() + static_cast<long>(i + 3), up.end(), LetterOrDigit);
}

std::vector<std::string> appleInstances(const std::vector<aoa::pnpDev>& nodes) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Only whole-device nodes (MI below 0) count. Duplicates are found by their upper-cased form,
  // but the ID is kept as the tree spelled it.
  for (const auto& n : nodes)
    if (n.MI < 0 && appleInstancePattern(n.ID) && seen.insert(aoa::Upper(n.ID)).second) out.push_back(n.ID);
  return out;
}

util::Result<std::vector<std::string>> connectedAppleInstances() { return {appleInstances(aoa::enumUSB()), {}}; }

bool appleWithoutFilter() {
  auto [ids, err] = connectedAppleInstances();
  if (err || ids.empty()) return false;
  return !screencapture::DevicePresent();
}

}  // namespace app
