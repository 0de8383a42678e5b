/*
 * Flattens libusb 0.1's linked list of buses, each with its own linked list of devices, into a
 * vector of plain device records. Callers need not include the library's header. The bus pointer
 * comes in untyped and is cast back to usb_bus here.
 */
#include "platform/libusb0_records.h"

#include <usb.h>

#include <cerrno>
#include <cstring>

namespace platform::libusb0 {

const char* const kLibraryName = "libusb-0.1.so.4";
const int kTimeoutCode = -ETIMEDOUT;
// usbfs answers a claim of an interface that the active configuration lacks with ENOENT.
const int kClaimRefusedCode = -ENOENT;

std::vector<DeviceRecord> ReadBusList(const void* firstBus) {
  std::vector<DeviceRecord> out;
  for (auto* bus = static_cast<const usb_bus*>(firstBus); bus; bus = bus->next) {
    for (const struct usb_device* dev = bus->devices; dev; dev = dev->next) {
      DeviceRecord r;
      r.ptr = reinterpret_cast<uintptr_t>(dev);
      // filename is a fixed char array that need not end in a NUL, and strnlen keeps the copy
      // inside it.
      r.filename.assign(dev->filename, strnlen(dev->filename, sizeof dev->filename));
      r.vendor = dev->descriptor.idVendor;
      r.product = dev->descriptor.idProduct;
      r.iProduct = dev->descriptor.iProduct;
      r.iSerial = dev->descriptor.iSerialNumber;
      r.numConfig = dev->descriptor.bNumConfigurations;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace platform::libusb0
