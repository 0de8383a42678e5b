// Lists the Apple devices through whichever libusb-0.1 the binding finds
// first: standard output gets the listing, standard error the file that was
// mapped into the process for it.
#include <fstream>
#include <iostream>
#include <string>

#include "screencapture/discovery_libusb0.h"

int main() {
  std::cout << screencapture::DescribeLibusb0() << "\n";
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find('/');
    if (at != std::string::npos && line.find("libusb-0.1.so.4") != std::string::npos) {
      std::cerr << line.substr(at) << "\n";
      break;
    }
  }
  return 0;
}
