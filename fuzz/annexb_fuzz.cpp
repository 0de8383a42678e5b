// splitAnnexB and paramSets on arbitrary bytes: units lie inside the input, in
// order, never contain a start code, and paramSets keeps exactly the SPS and
// PPS units.
#include <cstdint>
#include <cstdlib>

#include "app/media/annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto units = app::splitAnnexB(in);
  const uint8_t* last = data;
  size_t expected = 0;
  for (const auto& u : units) {
    if (u.data() < last || u.data() + u.size() > data + size) std::abort();
    for (size_t i = 2; i < u.size(); i++)
      if (u[i - 2] == 0 && u[i - 1] == 0 && u[i] == 1) std::abort();
    last = u.data() + u.size();
    if (!u.empty() && ((u[0] & 0x1F) == 7 || (u[0] & 0x1F) == 8)) expected += 4 + u.size();
  }
  if (app::paramSets(in).size() != expected) std::abort();
  return 0;
}
