#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace platform {

void NameThisThread(const char* name) {
  // Longer names are refused outright, not cut.
  std::string shortName = std::string(name).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shortName.c_str());  // a thread without its name works the same
}

}  // namespace platform
