#pragma once
// Process-wide switches of the USB back ends. The command line sets them
// before any capture starts; afterwards they are only read.
namespace screencapture {

// libusb-1.0 back end: handshake with the usbmux interface first.
extern bool MuxHandshake;
// libusb-1.0 back end: clear the endpoint halts before reading.
extern bool ClearHaltOnStart;
// libusb-1.0 back end: bytes asked for by each bulk read (16384, or 512).
extern int ReadSize;
// libusb-1.0 back end: bulk reads kept in flight at once (1, or 4).
extern int ParallelReads;
// libusb0 back end: may fall back to SET_CONFIGURATION when the claim is refused.
extern bool AllowSetConfiguration;

// The log level given to every libusb-1.0 context created afterwards (0: none, 4: debug).
void SetLibusbLogLevel(int level);
int LibusbLogLevel();
// Whether libusb-1.0 contexts created afterwards ask for the UsbDk back end.
void SetUseUsbDk(bool use);
bool UseUsbDk();

}  // namespace screencapture
