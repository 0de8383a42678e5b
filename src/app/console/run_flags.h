#pragma once
// Process-wide flags that the command line and the console menu set.
#include <atomic>

#include "app/common/version.h"

namespace app {

extern std::atomic<bool> pauseOnExit;     // wait for Enter before the process ends
extern std::atomic<bool> obsOutput;       // also stream to streaming software
extern std::atomic<bool> useLibusb1;      // capture and list through libusb-1.0
extern std::atomic<bool> verbose;         // debug logging, also of the USB library
extern std::atomic<bool> startMinimized;  // the main window opens minimised

}  // namespace app
