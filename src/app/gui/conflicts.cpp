/*
 * Turns running process names into an ordered list of display names for programs that may hold the
 * phone, each listed once. Every lowercased name is matched by substring against the pattern table
 * in table order, and installed names follow with kInstalledSuffix appended. conflictingApps feeds
 * it the names from platform::ListOwnProcesses.
 */
#include "app/gui/conflicts.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/processes.h"

namespace app {

const char* const kInstalledSuffix = " (نصب‌شده)";

namespace {

struct conflictRow {
  const char* pattern;
  const char* name;
};

// In this order; a name that contains the pattern adds the display name.
constexpr conflictRow kConflicts[] = {
    {"douwan", "DouWan"},
    {"ewmirror", "DouWan"},
    {"3utools", "3uTools"},
    {"imazing", "iMazing"},
    {"itools", "iTools"},
    {"apowermirror", "ApowerMirror"},
    {"apowerrec", "ApowerREC"},
    {"letsview", "LetsView"},
    {"airserver", "AirServer"},
    {"lonelyscreen", "LonelyScreen"},
    {"reflector", "Reflector"},
    {"mirroring360", "Mirroring360"},
    {"wondershare", "Wondershare"},
    {"mirrorgo", "MirrorGo"},
    {"anymp4", "AnyMP4"},
    {"aiseesoft", "Aiseesoft"},
    {"fonelab", "FoneLab"},
    {"itunes.exe", "iTunes"},
    {"applemobilesync", "iTunes"},
    {"appledevices", "Apple Devices"},
    {"tarvex", "Tarvex (نسخه‌ی قدیمی)"},
    {"qvh", "qvh"},
    {"obs-ios", "OBS iOS Camera"},
    {"xindawn", "DouWan"},
    {"usbdk", "UsbDk"},
};

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::vector<std::string> conflictingAppsAmong(const std::vector<std::string>& processNames,
                                              const std::vector<std::string>& installed) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& raw : processNames) {
    std::string name = lower(raw);
    // A prefix test: only names that start with corvane are skipped.
    if (name.rfind("corvane", 0) == 0) continue;  // this program's own processes
    // Several patterns share a display name, and one process may match several rows; seen keeps
    // each display name to a single entry, placed where it first matched.
    for (const auto& row : kConflicts)
      if (name.find(row.pattern) != std::string::npos && seen.insert(row.name).second) list.emplace_back(row.name);
  }
  // seen is shared with the loop above, so an installed program already found running is not
  // listed again with the suffix.
  for (const auto& name : installed)
    if (seen.insert(name).second) list.push_back(name + kInstalledSuffix);
  return list;
}

std::vector<std::string> installedConflicts() { return {}; }

std::vector<std::string> conflictingApps() {
  std::vector<std::string> names;
  for (const auto& p : platform::ListOwnProcesses()) names.push_back(p.name);
  return conflictingAppsAmong(names, installedConflicts());
}

}  // namespace app
