#include "aoa/driver_setup.h"

#include <set>
#include <thread>

#include <fmt/format.h>

#include "aoa/accessory.h"
#include "aoa/install_winusb.h"
#include "aoa/text.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace aoa {
namespace {

std::vector<std::string> IDs(const std::vector<pnpDev>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.ID);
  return ids;
}

// One candidate: WinUSB already there, WinUSB for a whole device without a
// driver, else the filter. Failures are logged and the setup goes on.
void PrepareCandidate(const std::vector<pnpDev>& nodes, const pnpDev& phone, const FilterInstaller& installFilter,
                      const SetupDeps& deps) {
  xlog::Infof("android: phone {}", describe(phone));
  for (const auto& n : nodes)
    if (Upper(n.Parent) == Upper(phone.ID)) xlog::Infof("android:   interface {}", describe(n));
  // A non-empty result means some node of this phone already has WinUSB, so nothing is installed
  // for it.
  if (!winusbNodes(nodes, phone).empty()) {
    xlog::Infof("android: {} is already reachable over USB (USB debugging): no rule needed", phone.ID);
  } else if (phone.Service.empty() && phone.MI == -1) {
    xlog::Infof("android: {} has no driver: installing its USB access rule (udev)", phone.ID);
    if (auto err = deps.installWinUSB(phone.ID)) xlog::Errorf("android: USB access rule on {}: {}", phone.ID, err);
  } else {
    xlog::Infof("android: installing the USB access rule (udev) of {}", phone.ID);
    if (auto err = installFilter(phone.ID)) xlog::Errorf("android: USB access rule on {}: {}", phone.ID, err);
  }
}

void SwitchPhones(const SetupDeps& deps) {
  for (int i = 0; i < deps.timings.switchTries; ++i) {
    // The first try that switches at least one device ends the retries. Otherwise there are up to
    // switchTries tries with a pause after each, the last one included: 10 tries and 1000 ms wait
    // about 10 s in all.
    if (deps.switchToAccessory().value > 0) return;  // its error says only why a phone did not switch
    deps.sleep(deps.timings.switchPause);
  }
}

// Waits for accessory nodes and gives each one WinUSB, one attempt per node.
util::Result<bool> AwaitAccessory(bool seen, const SetupDeps& deps) {
  // The deadline is checked only after a scan, so at least one scan happens even when
  // accessoryWait is zero.
  auto deadline = std::chrono::steady_clock::now() + deps.timings.accessoryWait;
  std::set<std::string> tried;
  util::Error last;
  for (;;) {
    auto targets = accessoryTargets(deps.enumerate());
    if (!targets.empty()) seen = true;
    bool started = false;
    for (const auto& t : targets) {
      // Nodes already on WinUSB are skipped. The upper-cased ID in `tried` limits each node to one
      // install attempt, even if its ID comes back with different case in a later scan.
      if (hasWinUSB(t) || !tried.insert(Upper(t.ID)).second) continue;
      started = true;
      xlog::Infof("android: installing the USB access rule (udev) of {} ({})", t.ID, t.Desc);
      if (auto err = deps.installWinUSB(t.ID)) {
        xlog::Errorf("android: {}", err);
        last = err;
      }
    }
    // The loop stops once a scan finds accessory nodes and none of them is new, or when time is
    // up. While no accessory has appeared it keeps polling until the deadline.
    if ((!targets.empty() && !started) || std::chrono::steady_clock::now() >= deadline) break;
    deps.sleep(deps.timings.scanInterval);
  }
  // `seen` is true if a phone was found on entry or any scan saw an accessory node.
  return {seen, last};
}

}  // namespace

std::string describe(const pnpDev& d) {
  return fmt::format("{} [{}] class={} driver={} compat={}", d.ID, d.Desc, util::Quote(d.Class), util::Quote(d.Service),
                     util::List(d.Compat));
}

SetupDeps systemSetupDeps() {
  SetupDeps deps;
  deps.enumerate = [] { return enumUSB(); };
  deps.switchToAccessory = [] { return switchToAccessory(); };
  deps.installWinUSB = [](const std::string& id) { return InstallWinUSB(id); };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return deps;
}

util::Result<bool> Setup(const FilterInstaller& installFilter, const SetupDeps& deps) {
  auto phones = IDs(phoneCandidates(deps.enumerate()));
  // With neither a phone nor an accessory node, the result is false and no error. The tree is read
  // again below, so `nodes` may differ from this first scan.
  if (phones.empty() && accessoryTargets(deps.enumerate()).empty()) return {false, {}};
  auto nodes = deps.enumerate();
  for (const auto& phone : phoneCandidates(nodes)) PrepareCandidate(nodes, phone, installFilter, deps);
  // With only accessory nodes present there is nothing to switch, so the setup goes straight to
  // waiting for them.
  if (!phones.empty()) SwitchPhones(deps);
  return AwaitAccessory(!phones.empty(), deps);
}

}  // namespace aoa
