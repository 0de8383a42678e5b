/*
 * Builds, writes, removes and applies per-device udev rule files. IDs and serials are checked
 * against a fixed character set before they reach a file name, rule text or argument list.
 * writeIfDifferent replaces a file only when its text or mode differs. reloadUdev runs udevadm
 * control --reload and then trigger for one sysfs folder. findDevice scans the top-level sysfs
 * entries to map a parsed ID to one device and its bus and device numbers. A rule must be
 * installed before reloadUdev for it to take effect.
 */
#include "aoa/udev_rule.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "aoa/text.h"
#include "platform/atomic_file.h"
#include "platform/child_process.h"
#include "util/format.h"
#include "util/text.h"

namespace aoa {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "USB\\VID_";
// The longest serial accepted in an ID, a rule or a file name.
constexpr size_t kMaxTail = 126;
constexpr unsigned kRuleMode = 0644;

std::optional<uint16_t> Hex4(std::string_view s) {
  uint16_t v = 0;
  for (char c : s) {
    // Accepts either case; any character outside 0-9, A-F and a-f rejects the whole text.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = static_cast<uint16_t>(v * 16 + d);
  }
  return v;
}

bool SafeChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
         c == '-';
}

std::string ReadAttr(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool safeSerial(std::string_view serial) {
  // Empty serials and serials over 126 characters are refused before the characters are checked.
  if (serial.empty() || serial.size() > kMaxTail) return false;
  for (char c : serial)
    if (!SafeChar(c)) return false;
  return true;
}

std::optional<DeviceID> parseDeviceID(std::string_view id) {
  // USB\VID_xxxx&PID_xxxx\ is 22 characters.
  if (id.size() < 22 || Upper(id.substr(0, 8)) != kPrefix || Upper(id.substr(12, 5)) != "&PID_" || id[21] != '\\')
    return std::nullopt;
  auto vid = Hex4(id.substr(8, 4));
  auto pid = Hex4(id.substr(17, 4));
  std::string_view tail = id.substr(22);
  if (!vid || !pid || !safeSerial(tail)) return std::nullopt;
  return DeviceID{*vid, *pid, std::string(tail)};
}

std::string ruleFileName(const RuleDevice& dev) {
  // Lower-case, zero-padded hex: vendor 0x18D1 and product 0x4EE7 give 70-corvane-18d1-4ee7.rules
  // before any serial.
  std::string name = fmt::format("70-corvane-{:04x}-{:04x}", dev.vid, dev.pid);
  if (!dev.serial.empty()) name += "-" + dev.serial;
  return name + ".rules";
}

util::Result<std::string> ruleText(const RuleDevice& dev) {
  if (!dev.serial.empty() && !safeSerial(dev.serial))
    return {"", util::Errorf("serial {} cannot go into a udev rule", util::Quote(dev.serial))};
  // An accessory rule matches the product by glob, so the device's own product ID is not used.
  std::string product = dev.accessory ? "2d0[0-5]" : fmt::format("{:04x}", dev.pid);
  std::string match = fmt::format(R"(SUBSYSTEM=="usb", ENV{{DEVTYPE}}=="usb_device", ATTR{{idVendor}}=="{:04x}", )"
                                  R"(ATTR{{idProduct}}=="{}", )",
                                  dev.vid, product);
  if (!dev.serial.empty()) match += fmt::format(R"(ATTR{{serial}}=="{}", )", dev.serial);
  // The uaccess tag lets logind grant the active local user access; mode 0660 with group plugdev
  // also admits members of that group.
  return {"# Written by corvane setup; corvane remove-filter takes it back.\n" + match +
              R"(TAG+="uaccess", MODE="0660", GROUP="plugdev")" + "\n",
          {}};
}

util::Result<bool> writeIfDifferent(const std::string& path, std::string_view content) {
  std::ifstream old(path, std::ios::binary);
  std::error_code ec;
  // A file that others may write is replaced even when its text is right.
  if (old && (fs::status(path, ec).permissions() & fs::perms::all) == fs::perms(kRuleMode)) {
    std::ostringstream have;
    have << old.rdbuf();
    if (have.str() == content) return {false, {}};
  }
  if (auto err = platform::ReplaceFileContent(path, content, kRuleMode)) return {false, err};
  return {true, {}};
}

util::Result<bool> installRule(const std::string& rulesDir, const RuleDevice& dev) {
  auto [text, err] = ruleText(dev);
  if (err) return {false, err};
  std::string path = (fs::path(rulesDir) / ruleFileName(dev)).string();
  auto written = writeIfDifferent(path, text);
  // The error is prefixed with the rule's path so a caller can tell which file failed.
  if (written.err) written.err = util::Wrapf(written.err, "udev rule {}: {}", path, written.err);
  return written;
}

util::Result<bool> removeRule(const std::string& rulesDir, const RuleDevice& dev) {
  if (!dev.serial.empty() && !safeSerial(dev.serial))
    return {false, util::Errorf("serial {} cannot name a udev rule", util::Quote(dev.serial))};
  fs::path path = fs::path(rulesDir) / ruleFileName(dev);
  std::error_code ec;
  // A rule file that does not exist returns false with no error.
  bool removed = fs::remove(path, ec);
  if (ec) return {false, util::Errorf("remove {}: {}", path.string(), ec.message())};
  return {removed, {}};
}

namespace {

// Runs a system tool to its end with its combined output.
util::Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdinMode = platform::ChildSpec::Stream::Null;
  spec.stdoutMode = platform::ChildSpec::Stream::Pipe;
  spec.stderrToStdout = true;
  auto [child, err] = platform::ChildProcess::Start(spec);
  if (err) return {"", err};
  std::string out;
  // The whole output is read before Wait, so the child cannot block on a full pipe while the
  // parent waits for it.
  platform::ReadToEnd(child->Stdout(), [&](std::string_view piece) { out.append(piece); });
  int status = child->Wait();
  if (status == 0) return {out, {}};
  std::string said = util::TrimSpace(out);
  // The first argument names the subcommand in the message, for example "udevadm control: exit
  // status 1: ...".
  return {"", util::Errorf("{} {}: exit status {}{}", program, args.front(), status, said.empty() ? "" : ": " + said)};
}

}  // namespace

util::Result<std::string> reloadUdev(const std::string& udevadm, const std::string& sysfsDevice) {
  // Reload comes first so the add event that the trigger replays is matched against the new rules.
  auto [out, err] = RunTool(udevadm, {"control", "--reload"});
  if (err) return {"", err};
  auto [more, triggerErr] = RunTool(udevadm, {"trigger", "--action=add", sysfsDevice});
  if (triggerErr) return {"", triggerErr};
  return {out + more, {}};
}

util::Result<SysfsDevice> findDevice(const std::string& sysfsRoot, const DeviceID& id) {
  std::vector<SysfsDevice> bySerial, byName;
  std::error_code ec;
  // An unreadable root yields no entries, so the lookup ends as "not present".
  for (const auto& entry : fs::directory_iterator(sysfsRoot, ec)) {
    fs::path dir = entry.path();
    std::string name = dir.filename().string();
    // Interfaces ("1-2:1.0") are not whole devices.
    if (name.find(':') != std::string::npos) continue;
    auto vid = Hex4(ReadAttr(dir, "idVendor"));
    auto pid = Hex4(ReadAttr(dir, "idProduct"));
    // Entries without readable vendor and product attributes are skipped along with non-matching
    // ones.
    if (!vid || !pid || *vid != id.vid || *pid != id.pid) continue;
    std::string serial = ReadAttr(dir, "serial");
    // A missing or non-numeric busnum or devnum becomes 0 through atoi.
    SysfsDevice dev{{id.vid, id.pid, "", false}, dir.string(), std::atoi(ReadAttr(dir, "busnum").c_str()),
                    std::atoi(ReadAttr(dir, "devnum").c_str())};
    if (Upper(serial) == Upper(id.tail)) {
      // The serial is stored as sysfs spells it, because udev matches it case-sensitively.
      dev.rule.serial = serial;
      bySerial.push_back(dev);
    } else if (name == id.tail) {
      // A match by sysfs name leaves the serial empty, so the rule covers every device of this
      // vendor and product.
      byName.push_back(dev);
    }
  }
  // Serial matches are preferred; sysfs-name matches are used only when no serial matched.
  auto& found = bySerial.empty() ? byName : bySerial;
  std::string text = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", id.vid, id.pid, id.tail);
  if (found.empty()) return {{}, util::Errorf("device {} not present", text)};
  // An ambiguous ID is refused, so no rule is written for a guessed device.
  if (found.size() > 1) return {{}, util::Errorf("device ID {} fits {} devices", text, found.size())};
  return {found.front(), {}};
}

}  // namespace aoa
