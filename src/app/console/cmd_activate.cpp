/*
 * Switches the device that findDevice returns into or out of its screen-capture configuration
 * through EnableQTConfig and DisableQTConfig. A failure in either step ends the process through
 * Fatalf, as findDevice does when there is no device.
 */
#include "app/console/cmd_activate.h"

#include "app/console/cmd_devices.h"
#include "screencapture/qt_config.h"
#include "xlog/xlog.h"

namespace app {

void cmdActivate() {
  auto [device, err] = screencapture::EnableQTConfig(findDevice());
  if (err) xlog::Fatalf("activate failed: {}", err);
  xlog::Infof("Activated: {}", device.String());
}

void cmdDeactivate() {
  auto [device, err] = screencapture::DisableQTConfig(findDevice());
  if (err) xlog::Fatalf("deactivate failed: {}", err);
  xlog::Infof("Done. If the iPhone still behaves oddly, unplug and re-plug the cable.");
}

}  // namespace app
