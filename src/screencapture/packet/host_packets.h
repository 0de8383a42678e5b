#pragma once
// The packets the host sends on its own: NEED after every video frame, its
// display and audio descriptions (HPD1, HPA1), the stop requests (HPD0,
// HPA0) and PING. Each builder returns one whole frame, length included.
#include <cstdint>
#include <vector>

#include "screencapture/coremedia/dict.h"

namespace screencapture::packet {

std::vector<uint8_t> AsynNeedPacketBytes(uint64_t clockRef);
std::vector<uint8_t> NewAsynHpd1Packet(const coremedia::StringKeyDict& dict);
std::vector<uint8_t> NewAsynHpa1Packet(const coremedia::StringKeyDict& dict, uint64_t clockRef);
std::vector<uint8_t> NewAsynHPD0();
std::vector<uint8_t> NewAsynHPA0(uint64_t clockRef);
std::vector<uint8_t> newAsynDictPacket(const coremedia::StringKeyDict& dict, uint32_t type, uint64_t clockRef);
std::vector<uint8_t> NewPingPacketAsBytes();

// The host's display and audio descriptions, built fresh on every call.
coremedia::StringKeyDict CreateHpd1DeviceInfoDict();
coremedia::StringKeyDict CreateHpa1DeviceInfoDict();

}  // namespace screencapture::packet
