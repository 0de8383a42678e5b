#pragma once
// The 44-byte header in front of the PCM files the recorder and the console
// capture write (16-bit stereo at 48 kHz).
#include <cstdint>
#include <vector>

#include "platform/file.h"
#include "util/error.h"

namespace screencapture::coremedia {

constexpr size_t kWavHeaderLength = 44;

// A size field that does not fit 32 bits is written as 0xFFFFFFFF (each
// field on its own), which players read as "to the end of the file".
util::Result<std::vector<uint8_t>> GetWavHeaderBytes(uint64_t dataLength);

// Writes the header at offset 0 without moving the file's write position.
util::Error WriteWavHeader(uint64_t dataLength, const platform::File& file);

}  // namespace screencapture::coremedia
