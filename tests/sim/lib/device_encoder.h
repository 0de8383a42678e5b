#pragma once
// The device's own small encoder for the screen-capture protocol, written
// from the wire tables and independent of the production builders: the
// frames an iPhone sends, and the exact frames it expects from the host.
// Every frame here is whole: its 4-byte length included.
#include <cstdint>
#include <string>
#include <vector>

namespace sim::device {

using Vec = std::vector<uint8_t>;

Vec U16(uint16_t v);
Vec U32(uint32_t v);
Vec U64(uint64_t v);
Vec F64(double v);
Vec Cat(std::initializer_list<Vec> parts);
// A FourCC as it travels: the code's characters reversed ("sync" -> "cnys").
Vec Code(const std::string& code);
// [length][code][body].
Vec El(const std::string& code, const Vec& body);
Vec Time(uint64_t value, uint32_t scale, uint32_t flags = 1, uint64_t epoch = 0);
Vec StrEntry(const std::string& key, const Vec& valueElement);
Vec IdxEntry(uint16_t key, const Vec& valueElement);
Vec Number32(uint32_t v);   // "nmbv" Int32
Vec Number64F(double v);    // "nmbv" Float64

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
Vec Hpd1Frame();
Vec Hpa1Frame(uint64_t clockRef);
Vec AfmtReplyFrame(uint64_t correlation);

}  // namespace sim::device
