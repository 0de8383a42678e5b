// The companion app's frames cut from a byte stream, and its description decoded.
#include <gtest/gtest.h>

#include "aoa/companion.h"
#include "aoa/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A phone frame built field by field.
Bytes PhoneFrame(uint8_t kind, uint8_t flags, int64_t ts, const Bytes& payload, uint32_t length = UINT32_MAX) {
  // UINT32_MAX means "use the payload's real size"; any other value declares a length the payload
  // does not have, such as 0x2000001 with no payload.
  uint32_t n = length == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length;
  // The phone header is 16 bytes: two fixed leading bytes, kind, flags, a little-endian 32-bit
  // length and a little-endian 64-bit timestamp. A length of 0x10203 is written as 03 02 01 00.
  Bytes f = {0x51, 0x76, kind, flags, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  // The timestamp is cast to unsigned before shifting so a negative value keeps its
  // two's-complement bytes: -5 writes fb followed by seven ff bytes.
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Holds its own copy of the payload, and its defaulted == lets whole result lists be compared with
// EXPECT_EQ.
struct Got {
  uint8_t kind, flags;
  int64_t ts;
  Bytes payload;
  bool operator==(const Got&) const = default;
};

// Each case feeds a fresh parser its reads in order, collects every frame, and checks both the
// frames and how many bytes the parser still holds.
TEST(FrameParser, Table) {
  struct Case {
    std::string name;
    std::vector<Bytes> reads;
    std::vector<Got> want;
    size_t pending;
  };
  Bytes a = PhoneFrame(1, 3, -5, {9, 8, 7});
  Bytes b = PhoneFrame(2, 0, 1LL << 40, {1, 2});
  Bytes split = PhoneFrame(1, 1, 7, Bytes(100, 0xAB));
  // Exactly 0x2000000 is accepted, so its 16-byte header is held while the parser waits for the
  // payload. One byte more is treated as garbage and skipped until frame a is found. In the
  // garbage case the 0x51 matches the first leading byte but the byte after it does not, so the
  // parser must move past it. Fifteen header bytes are one short of 16 and are kept.
  std::vector<Case> cases = {
      {"two frames in one read", {Cat({a, b})}, {{1, 3, -5, {9, 8, 7}}, {2, 0, 1LL << 40, {1, 2}}}, 0},
      {"a frame split over three reads",
       {Bytes(split.begin(), split.begin() + 3), Bytes(split.begin() + 3, split.begin() + 50),
        Bytes(split.begin() + 50, split.end())},
       {{1, 1, 7, Bytes(100, 0xAB)}},
       0},
      {"three garbage bytes before a frame", {Cat({{0x00, 0x51, 0x99}, a})}, {{1, 3, -5, {9, 8, 7}}}, 0},
      {"a length above 32 MiB is skipped byte by byte",
       {Cat({PhoneFrame(1, 0, 0, {}, 0x2000001), a})},
       {{1, 3, -5, {9, 8, 7}}},
       0},
      {"a length of exactly 32 MiB is waited for", {PhoneFrame(1, 0, 0, {}, 0x2000000)}, {}, 16},
      {"a zero-length frame is 16 bytes", {PhoneFrame(9, 0, 0, {})}, {{9, 0, 0, {}}}, 0},
      {"an incomplete header is kept", {Cat({a, Bytes(a.begin(), a.begin() + 15)})}, {{1, 3, -5, {9, 8, 7}}}, 15},
      {"garbage without a magic byte is dropped", {Bytes(40, 0x00)}, {}, 0},
  };
  for (const auto& c : cases) {
    aoa::FrameParser p;
    std::vector<Got> got;
    for (const Bytes& r : c.reads)
      p.Feed(r, [&](const aoa::Frame& f) {
        got.push_back({f.kind, f.flags, f.timestamp, Bytes(f.payload.begin(), f.payload.end())});
        return true;
      });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(p.Pending(), c.pending) << c.name;
  }
}

TEST(FrameParser, StopsWhereTheCallerStops) {
  aoa::FrameParser p;
  int seen = 0;
  Bytes two = Cat({PhoneFrame(5, 0, 0, {}), PhoneFrame(1, 0, 0, {})});
  // ++seen < 1 is false after the first frame, so the parser must stop there and never deliver the
  // second one.
  p.Feed(two, [&](const aoa::Frame&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

TEST(HostFrame, Layout) {
  // Host frames have an 8-byte header: the same two leading bytes, the kind, a zero byte and a
  // little-endian 32-bit length, with no timestamp.
  EXPECT_EQ(aoa::hostFrame(aoa::kStop, {}), (Bytes{0x51, 0x76, 0x12, 0, 0, 0, 0, 0}));
  // A length of 0x10203 has a different value in each byte, so a wrong byte order shows up as a
  // mismatch.
  Bytes payload(0x10203, 0x5A);
  Bytes f = aoa::hostFrame(aoa::kConfig, payload);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), (Bytes{0x51, 0x76, 0x10, 0, 0x03, 0x02, 0x01, 0}));
  EXPECT_EQ(Bytes(f.begin() + 8, f.end()), payload);
}

TEST(DecodeInfo, Table) {
  struct Case {
    std::string json;
    std::optional<aoa::Info> want;
  };
  // The cases show that keys match regardless of case, the last duplicate wins, null leaves an
  // earlier value as it was, and unknown keys are ignored. A wrongly typed value, or JSON that is
  // not an object, rejects the whole description.
  std::vector<Case> cases = {
      {R"({"name":"N","maker":"M","model":"X","android":"14","sdk":34,"app":"1.0","audio":true})",
       aoa::Info{"N", "M", "X", "14", 34, "1.0", true}},
      {R"({"NAME":"upper","Sdk":30,"unknown":{"a":1}})", aoa::Info{"upper", "", "", "", 30, "", false}},
      {R"({"name":"first","Name":"second","name":"third"})", aoa::Info{"third", "", "", "", 0, "", false}},
      {R"({"name":"kept","name":null,"sdk":null,"audio":null})", aoa::Info{"kept", "", "", "", 0, "", false}},
      {R"({"sdk":"34"})", std::nullopt},
      {R"({"sdk":34.5})", std::nullopt},
      {R"({"audio":1})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"(["name"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = aoa::decodeInfo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.json.data()), c.json.size()));
    // The presence check is asserted first so that a mismatch ends the case before an empty
    // optional is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (!got) continue;
    // The Info fields are compared through std::tie, so the test needs no equality operator on
    // Info.
    EXPECT_EQ(std::tie(got->Name, got->Maker, got->Model, got->Android, got->SDK, got->App, got->Audio),
              std::tie(c.want->Name, c.want->Maker, c.want->Model, c.want->Android, c.want->SDK, c.want->App,
                       c.want->Audio))
        << c.json;
  }
}

}  // namespace
