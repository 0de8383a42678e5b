// Every packet parser on arbitrary bodies, with the debug texts the
// processor logs for the records it gets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quiet_log.h"
#include "screencapture/packet/asyn_packets.h"
#include "screencapture/packet/sync_packets.h"

using namespace screencapture::packet;

// Runs once before the first input, so parse failures on damaged bodies are not logged through the
// whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLog();
  return 0;
}

// Calls one parser on the body and renders the debug text only when the parse reported no error.
template <typename Parse>
void Run(Parse parse, const util::Bytes& body) {
  auto r = parse(body);
  if (!r.err) (void)r.value.String();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One owned copy of the input serves as the body for every parser below.
  util::Bytes body(std::vector<uint8_t>(data, data + size));
  // All fourteen parsers see the same body, so each input exercises every sync and asyn packet
  // kind at once.
  Run(NewSyncCwpaPacketFromBytes, body);
  Run(NewSyncCvrpPacketFromBytes, body);
  Run(NewSyncAfmtPacketFromBytes, body);
  Run(NewSyncClokPacketFromBytes, body);
  Run(NewSyncTimePacketFromBytes, body);
  Run(NewSyncSkewPacketFromBytes, body);
  Run(NewSyncStopPacketFromBytes, body);
  Run(NewSyncOgPacketFromBytes, body);
  Run(NewAsynCmSampleBufPacketFromBytes, body);
  Run(NewAsynRelsPacketFromBytes, body);
  Run(NewAsynSprpPacketFromBytes, body);
  Run(NewAsynSratPacketFromBytes, body);
  Run(NewAsynTbasPacketFromBytes, body);
  Run(NewAsynTjmpPacketFromBytes, body);
  return 0;
}
