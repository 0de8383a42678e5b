// lowLatencySPS on arbitrary NAL units: no crash, no read outside the input,
// and a rewritten SPS is a fixed point (rewriting it again changes nothing).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/media/sps_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const util::Bytes in = util::Bytes::Copy(std::span<const uint8_t>(data, size));
  const util::Bytes out = app::lowLatencySPS(in);
  if (out.SharesBufferWith(in)) return 0;
  if (out.size() < 2 || out[0] != in[0]) std::abort();
  const util::Bytes again = app::lowLatencySPS(out);
  if (!(again == out)) std::abort();
  // Whatever the escaping, the RBSP survives the round trip.
  std::vector<uint8_t> payload(out.begin() + 1, out.end());
  if (app::escapeRBSP(app::unescapeRBSP(payload)) != payload) std::abort();
  return 0;
}
