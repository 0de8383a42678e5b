#pragma once
// The calling thread's name, as process listings and debuggers show it.

namespace platform {

// Names the calling thread; platforms keep only the first few characters
// (15 on Linux), so names stay short.
void NameThisThread(const char* name);

}  // namespace platform
