#pragma once
// The 44-byte WAV header for 48 kHz 16-bit stereo PCM files: a provisional
// one when the file is created, the final one when it is closed. The
// header's bytes come from coremedia::WriteWavHeader (note the swapped
// argument order there).
#include <cstdint>

#include "platform/file.h"
#include "util/error.h"

namespace app {

// Starts a new, empty PCM file with the real format fields and both sizes at
// 0xFFFFFFFF, which players read as "to the end of the file": the sound of a
// recording that never reached its close (a killed process) still plays.
// When it fails, none of it stays in the file.
util::Error writeProvisionalWavHeader(const platform::File& f);

// Writes the header for `dataLength` PCM bytes at offset 0; a failure is
// logged as a warning and otherwise ignored.
void writeWavHeader(const platform::File& f, uint64_t dataLength);

}  // namespace app
