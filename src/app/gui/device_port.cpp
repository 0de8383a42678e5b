/*
 * Binds the DevicePort interface to this machine. Each override forwards to a free function of the
 * screencapture, aoa or app layer. The only state kept is the verbose flag, and only the iOS
 * capture receives it. newMachinePort hands the port to its caller as a unique_ptr.
 */
#include "app/gui/device_port.h"

#include "aoa/apple_drivers.h"
#include "app/drivers/apple_instances.h"
#include "app/gui/conflicts.h"
#include "screencapture/discovery_libusb0.h"
#include "screencapture/session_libusb0.h"

namespace app {

namespace {

class machinePort final : public DevicePort {
 public:
  explicit machinePort(bool verbose) : verbose_(verbose) {}

  std::optional<screencapture::DeviceInfo> connectedDevice() override { return screencapture::ConnectedDevice(); }
  aoa::Presence androidPresent() override { return aoa::Present(); }
  bool appleWithoutFilter() override { return app::appleWithoutFilter(); }
  std::vector<std::string> driverReport() override { return aoa::DriverReport(0x05AC); }
  std::vector<std::string> foreignAppleDrivers() override { return aoa::ForeignAppleDrivers(); }
  std::string appleDriverState() override { return aoa::AppleDriverState(); }
  std::vector<std::string> conflictingApps() override { return app::conflictingApps(); }
  util::Error runIos(std::shared_ptr<avSink> sink, std::shared_ptr<screencapture::StopChannel> stop) override {
    return screencapture::RunLibusb0(std::move(sink), std::move(stop), verbose_);
  }
  util::Error runAndroid(std::shared_ptr<avSink> sink, const aoa::Hooks& hooks,
                         std::shared_ptr<screencapture::StopChannel> stop) override {
    // aoa::Run takes the sink and stop channel by reference, so both pointers must be non-null.
    // The shared_ptr parameters keep them alive until the run returns.
    return aoa::Run(*sink, hooks, *stop);
  }

 private:
  const bool verbose_;
};

}  // namespace

std::unique_ptr<DevicePort> newMachinePort(bool verbose) { return std::make_unique<machinePort>(verbose); }

}  // namespace app
