/*
 * Defines the process-wide USB switches with their defaults; the libusb log level and the UsbDk
 * choice stay file-local, reached only through their setters and getters.
 */
#include "screencapture/switches.h"

namespace screencapture {

bool MuxHandshake = false;
bool ClearHaltOnStart = false;
int ReadSize = 16384;
int ParallelReads = 1;
bool AllowSetConfiguration = true;

namespace {
int libusbLogLevel = 0;
bool useUsbDk = true;
}  // namespace

void SetLibusbLogLevel(int level) { libusbLogLevel = level; }
int LibusbLogLevel() { return libusbLogLevel; }
void SetUseUsbDk(bool use) { useUsbDk = use; }
bool UseUsbDk() { return useUsbDk; }

}  // namespace screencapture
