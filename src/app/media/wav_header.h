#pragma once
// Finishes a PCM file: the 44-byte WAV header for 48 kHz 16-bit stereo.
#include <cstdint>

#include "platform/file.h"

namespace app {

// Writes the header for `dataLength` PCM bytes at offset 0; a failure is
// logged as a warning and otherwise ignored.
void writeWavHeader(const platform::File& f, uint64_t dataLength);

}  // namespace app
