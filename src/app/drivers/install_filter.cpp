/*
 * Checks install-filter's arguments. For one device it then finds the device's sysfs entry, writes
 * or removes its rule file under rulesDir, and reloads udev for that device. What each step
 * reports is gathered into the output and the exit status.
 */
#include "app/drivers/install_filter.h"

#include <filesystem>

#include <fmt/format.h>

#include "aoa/udev_rule.h"
#include "util/format.h"

namespace app {
namespace {

constexpr std::string_view kIdFlag = "--device-id=";
constexpr int kUsageStatus = 2;

FilterRun Fail(int status, std::string out, const std::string& message) {
  // The message is appended after any earlier output, so a failed reload still shows what the tool
  // printed.
  return {status, out + "install-filter: " + message + "\n"};
}

FilterRun Apply(bool install, const aoa::DeviceID& id, const FilterPaths& paths) {
  auto [dev, err] = aoa::findDevice(paths.sysfsRoot, id);
  if (err) return Fail(1, "", err.Message());
  std::string rule = (std::filesystem::path(paths.rulesDir) / aoa::ruleFileName(dev.rule)).string();
  std::string out;
  if (install) {
    auto [wrote, werr] = aoa::installRule(paths.rulesDir, dev.rule);
    if (werr) return Fail(1, "", werr.Message());
    out = fmt::format("{} {}\n", wrote ? "wrote" : "unchanged", rule);
  } else {
    auto [removed, rerr] = aoa::removeRule(paths.rulesDir, dev.rule);
    if (rerr) return Fail(1, "", rerr.Message());
    out = fmt::format("{} {}\n", removed ? "removed" : "no rule", rule);
  }
  // The reload runs after both install and uninstall, even when the rule was unchanged or absent.
  auto [tool, uerr] = aoa::reloadUdev(paths.udevadm, dev.path);
  out += tool;
  if (uerr) return Fail(1, out, uerr.Message());
  return {0, out};
}

}  // namespace

FilterRun installFilter(const std::vector<std::string>& args, const FilterPaths& paths) {
  const std::string usage = "usage: install-filter install|uninstall --device-id=USB\\VID_xxxx&PID_xxxx\\serial";
  // Exactly two arguments in this order; anything else gives status 2 and the usage line.
  if (args.size() != 2 || (args[0] != "install" && args[0] != "uninstall") || !args[1].starts_with(kIdFlag))
    return Fail(kUsageStatus, "", usage);
  std::string_view given = std::string_view(args[1]).substr(kIdFlag.size());
  auto id = aoa::parseDeviceID(given);
  if (!id) return Fail(kUsageStatus, "", fmt::format("not a whole-device USB ID: {}", util::Quote(given)));
  return Apply(args[0] == "install", *id, paths);
}

}  // namespace app
