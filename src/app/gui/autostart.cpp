/*
 * Builds the desktop autostart entry that starts the program minimized at sign-in, and writes or
 * removes it. autostartPath picks the file under XDG_CONFIG_HOME or HOME, autostartExec escapes
 * the executable path into the Exec value, and setRunAtStartup joins them, logging each failure.
 */
#include "app/gui/autostart.h"

#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/process_info.h"
#include "xlog/xlog.h"

namespace app {

namespace fs = std::filesystem;

std::string autostartPath() {
  std::string config = platform::Getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset; with HOME empty too the path comes out relative, as
  // .config/autostart/corvane.desktop.
  fs::path base = !config.empty() ? fs::path(config) : fs::path(platform::Getenv("HOME")) / ".config";
  return (base / "autostart" / "corvane.desktop").string();
}

std::string autostartExec(const std::string& exePath) {
  // Inside a quoted argument ", `, $ and \ take a backslash and % is
  // doubled (field codes); the value's own escapes then apply on top, which
  // doubles every backslash again.
  std::string quoted = "\"";
  for (char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --minimized";
  std::string value;
  // Example: a path a\b%c becomes "a\\b%%c" after the first pass, then this pass doubles every
  // backslash again, giving four in a row.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

void setRunAtStartup(bool on) {
  fs::path path = autostartPath();
  std::error_code ec;
  // Turning the entry off never creates the folder.
  if (!on) {
    fs::remove(path, ec);
    if (ec) xlog::Warnf("startup: remove {}: {}", path.string(), ec.message());
    return;
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    xlog::Warnf("startup: {}: {}", path.parent_path().string(), ec.message());
    return;
  }
  std::string entry = "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" +
                      autostartExec(platform::ExecutablePath().value_or("")) +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (auto err = platform::ReplaceFileContent(path.string(), entry)) xlog::Warnf("startup: {}", err);
}

}  // namespace app
