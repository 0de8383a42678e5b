#pragma once
// The device's own small encoder for the screen-capture protocol, written
// from the wire tables and independent of the production builders: the
// frames an iPhone sends, and the exact frames it expects from the host.
// Every frame here is whole: its 4-byte length included.
#include <cstdint>
#include <string>
#include <vector>

#include "support/wire.h"

namespace sim::device {

// The element primitives and the host's description frames, as the unit tests
// write them from the tables.
using wire::Cat;
using wire::Code;
using wire::El;
using wire::Float64Value;
using wire::Hpa1Frame;
using wire::Hpd1Frame;
using wire::IdxEntry;
using wire::Str;
using wire::StrEntry;
using wire::Time;
using wire::U16;
using wire::U32;
using wire::U64;
using wire::Vec;

Vec F64(double v);
Vec Number32(uint32_t v);  // "nmbv" Int32

// Device to host.
Vec SyncFrame(const std::string& type, uint64_t clockRef, uint64_t correlation, const Vec& payload = {});
Vec AsynFrame(const std::string& type, uint64_t clockRef, const Vec& payload = {});
Vec PingFrame();
Vec AudioFormat48k();  // the 40-byte record: 48 kHz, "lpcm", 16-bit stereo
// The device's video request dictionary (a few text keys).
Vec CvrpDictionary();
// An "sbuf" with a presentation time and the sample; video buffers may
// carry a format description holding the avcC record.
Vec VideoSampleBuffer(uint64_t pts, uint32_t scale, const Vec& avccSample, const Vec* avcC, uint32_t width,
                      uint32_t height);
Vec AudioSampleBuffer(uint64_t pts, uint32_t scale, const Vec& pcm);

// Host to device, as the host must write them.
Vec ReplyFrame(uint64_t correlation, const Vec& payload);
Vec HostAsynFrame(const std::string& type, uint64_t clockRef, const Vec& payload = {});
Vec AfmtReplyFrame(uint64_t correlation);

}  // namespace sim::device
