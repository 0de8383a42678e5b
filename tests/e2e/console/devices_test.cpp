/*
 * Runs the console program against the fake USB devices named by Run's second argument and checks
 * what it prints. The "devices" listing must show every Apple device's configs and interfaces,
 * with the "=>" summary only for the iPhone. An empty device list must give the same error from
 * both "devices" and "diag". Activate and deactivate must report the phone switching its qt_mode.
 */
#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {

using consoletest::Console;
using consoletest::Has;

TEST_F(Console, DevicesListsAppleDevicesWithTheirInterfaces) {
  auto r = Run({"devices", "--libusb1"}, "keyboard,iphone-qt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[INFO] USB backend: libusb-1.0 (usbfs)")) << r.err;
  // The keyboard gets its block but is not opened.
  EXPECT_TRUE(Has(r.out, "\nApple device 05ac:0250  bus 1 addr 3  configs=1\n  config #1\n"
                         "    iface 0 alt 0 class=0x03 sub=0x01 proto=0x01 eps=1\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "\nApple device 05ac:12a8  bus 1 addr 7  configs=5\n"));
  EXPECT_TRUE(Has(r.out, "    iface 1 alt 0 class=0xff sub=0xfe proto=0x02 eps=2  <- usbmux\n"));
  EXPECT_TRUE(Has(r.out, "  config #5\n"));
  EXPECT_TRUE(Has(r.out, "    iface 2 alt 0 class=0xff sub=0x2a proto=0xff eps=3  <- QUICKTIME (screen mirroring)\n"
                         "    iface 2 alt 1 class=0xff sub=0x2a proto=0xff eps=0  <- QUICKTIME (screen mirroring)\n"));
  EXPECT_TRUE(Has(r.out, "    iface 3 alt 1 class=0x0a sub=0x00 proto=0x00 eps=2\n"));
  // Only the iPhone has its "=>" line, with the serial in display form.
  EXPECT_EQ(r.out.find("\n=> "), r.out.rfind("\n=> "));
  EXPECT_TRUE(Has(r.out, "\n=> iPhone  serial=00008030-001A0C123456789E  active config=#4  (err=<nil>)\n"));
  // The summary must also reach the log that Log() reads, not only stdout.
  EXPECT_TRUE(Has(Log(), "=> iPhone  serial=00008030-001A0C123456789E"));
  EXPECT_FALSE(Has(r.err, "No Apple device found"));
}

TEST_F(Console, DevicesWithoutAppleDevice) {
  // The second argument list puts the options before the "diag" command.
  for (auto args : {std::vector<std::string>{"devices", "--libusb1"}, {"--libusb1", "--no-usbdk", "diag"}}) {
    auto r = Run(args, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.err, "[INFO] USB backend: libusb-1.0 (usbfs)"));
    EXPECT_TRUE(Has(r.err, "[ERROR] No Apple device found. Check the cable, unlock the iPhone and tap 'Trust'."));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Console, ActivateAndDeactivate) {
  auto on = Run({"activate"}, "iphone");
  EXPECT_EQ(on.status, 0) << on.err;
  // Activation makes the phone come back at a new address, 7 becoming 8, with qt_mode now true.
  // The serial stays the same.
  EXPECT_TRUE(Has(on.err, "[INFO] Found: 'iPhone'  vid=05ac,pid=12a8,bus=1,addr=7 serial: 00008030001A0C123456789E, "
                          "qt_mode:false"));
  EXPECT_TRUE(Has(on.err, "[INFO] Activated: 'iPhone'  vid=05ac,pid=12a8,bus=1,addr=8 serial: "
                          "00008030001A0C123456789E, qt_mode:true"))
      << on.err;

  // Deactivation starts from the device already in qt mode, so its Found line reports
  // qt_mode:true.
  auto off = Run({"deactivate"}, "iphone-qt");
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(Has(off.err, "qt_mode:true"));
  EXPECT_TRUE(Has(off.err, "[INFO] Done. If the iPhone still behaves oddly, unplug and re-plug the cable."));
}

}  // namespace
