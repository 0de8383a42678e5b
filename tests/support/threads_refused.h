#pragma once
// While one lives, this process can make no new thread: each would ask for a
// stack larger than the address space, so std::thread throws as it does
// where the system's thread limit is reached. For tests of what code does
// when it cannot have a thread; threads made before keep running.
#include <pthread.h>

#include <cstddef>

namespace testsupport {

class ThreadsRefused {
 public:
  ThreadsRefused() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 47);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadsRefused() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace testsupport
