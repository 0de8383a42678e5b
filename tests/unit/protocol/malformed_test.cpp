// Damaged input from the device: every parser answers with an error or a
// valid record, and never crashes, hangs or reads outside its input (the
// sanitizer builds run these too).
#include <gtest/gtest.h>

#include <functional>

#include "screencapture/common/byte_order.h"
#include "screencapture/packet/asyn_packets.h"
#include "screencapture/packet/header.h"
#include "screencapture/packet/sync_packets.h"
#include "support/wire.h"

namespace screencapture::packet {
namespace {
using namespace wire;

// An element tree, so that every length field's place is known.
struct Node {
  // Four-character element code, written right after the 4-byte length.
  std::string code;
  Vec leaf;                 // body of a leaf element
  std::vector<Node> kids;   // children of a container
};
Node Leaf(std::string code, Vec body) { return {std::move(code), std::move(body), {}}; }
Node Box(std::string code, std::vector<Node> kids) { return {std::move(code), {}, std::move(kids)}; }

// Where Encode placed one element's 4-byte length, so a test can overwrite it. insideSary marks
// the elements below a "sary" container, but not the container itself.
struct LengthField {
  size_t offset;
  std::string code;
  bool insideSary;
};

// Appends n and records its LengthField before its children, so fields lists every element in byte
// order.
void Encode(const Node& n, Vec& out, std::vector<LengthField>& fields, bool insideSary) {
  size_t start = out.size();
  fields.push_back({start, n.code, insideSary});
  // The length is unknown until the children are written, so a zero placeholder goes in first.
  Vec header = Cat({U32(0), Code(n.code)});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), n.leaf.begin(), n.leaf.end());
  for (const auto& k : n.kids) Encode(k, out, fields, insideSary || n.code == "sary");
  // Back-patches the total counted from the element's start, header included: Leaf("nsmp", U32(1))
  // gives 8 + 4 = 12.
  common::WriteU32(out.data() + start, static_cast<uint32_t>(out.size() - start));
}

// Dictionary entry whose key element holds a 2-byte index.
Node IdxEntryNode(uint16_t key, Node value) { return Box("keyv", {Leaf("idxk", U16(key)), std::move(value)}); }
Node StrEntryNode(const std::string& key, Node value) { return Box("keyv", {Leaf("strk", Str(key)), std::move(value)}); }

// avcC record with a 4-byte SPS, then one PPS of 2 bytes, so the extension dictionary yields both
// parameter sets.
const Vec kAvcC = H("01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 02 68 ee");

// A sample buffer with every child kind, and extensions that nest a dictionary, so length damage
// can be tried at each depth.
Node FullSbuf() {
  Node fdsc = Box("fdsc", {Leaf("mdia", Code("vide")), Leaf("vdim", Cat({U32(640), U32(480)})), Leaf("codc", Code("avc1")),
                           Box("extn", {IdxEntryNode(49, Box("dict", {IdxEntryNode(105, Leaf("datv", kAvcC))})),
                                        IdxEntryNode(52, Leaf("strv", Str("H.264")))})});
  return Box("sbuf", {
                         Leaf("opts", Time(1, 1000)),
                         Leaf("stia", Cat({Time(1, 60), Time(2, 60), Time(3, 60)})),
                         Leaf("sdat", H("00 00 00 02 65 88 00 00 00 01 41")),
                         Leaf("nsmp", U32(1)),
                         Leaf("ssiz", U32(11)),
                         fdsc,
                         Box("satt", {IdxEntryNode(19, Leaf("bulv", H("01"))),
                                      IdxEntryNode(20, Leaf("nmbv", H("03 01 00 00 00")))}),
                         Box("sary", {Box("dict", {IdxEntryNode(4, Leaf("nmbv", H("06 00 00 00 00 00 00 f0 3f")))})}),
                     });
}

Vec AsynHeader(const std::string& type) { return Cat({Code("asyn"), U64(0x55), Code(type)}); }
Vec SyncHeader(const std::string& type, uint64_t clockRef = 1) { return Cat({Code("sync"), U64(clockRef), Code(type), U64(9)}); }

// Every parser behind one call, as the processor dispatches.
util::Error ParseAny(const Vec& body) {
  util::Bytes b(body);
  // Both headers put the type at offset 12, after a 4-byte magic and an 8-byte clock ref. Shorter
  // bodies cannot be dispatched by type and go to the RELS parser.
  if (body.size() < 16) return NewAsynRelsPacketFromBytes(b).err;
  uint32_t type = common::ReadU32(body.data() + 12);
  switch (type) {
    case CWPA: return NewSyncCwpaPacketFromBytes(b).err;
    case CVRP: return NewSyncCvrpPacketFromBytes(b).err;
    case AFMT: return NewSyncAfmtPacketFromBytes(b).err;
    case CLOK: return NewSyncClokPacketFromBytes(b).err;
    case OG: return NewSyncOgPacketFromBytes(b).err;
    case SPRP: return NewAsynSprpPacketFromBytes(b).err;
    case SRAT: return NewAsynSratPacketFromBytes(b).err;
    case TBAS: return NewAsynTbasPacketFromBytes(b).err;
    // feed, eat! and any unlisted type, tjmp included, reach the sample buffer parser, which is
    // why tjmp is tested on its own below.
    default: return NewAsynCmSampleBufPacketFromBytes(b).err;
  }
}

// One complete body per dispatched type. The test confirms each one is valid before it tries the
// prefixes.
std::vector<Vec> ValidBodies() {
  std::vector<LengthField> ignored;
  Vec sbuf;
  Encode(FullSbuf(), sbuf, ignored, false);
  Vec cvrpDict;
  Encode(Box("dict", {StrEntryNode("Valeria", Leaf("bulv", H("01"))),
                      StrEntryNode("Nested", Box("dict", {StrEntryNode("W", Leaf("nmbv", H("03 01 00 00 00")))}))}),
         cvrpDict, ignored, false);
  Vec sprp;
  Encode(StrEntryNode("ObeyEmptyMediaMarkers", Leaf("bulv", H("01"))), sprp, ignored, false);
  // 40 bytes: an 8-byte double sample rate, the format code, then seven U32 fields.
  Vec asbd = Cat({H("00 00 00 00 00 70 e7 40"), Code("lpcm"), U32(12), U32(4), U32(1), U32(4), U32(2), U32(16), U32(0)});
  return {
      Cat({AsynHeader("feed"), sbuf}),
      Cat({AsynHeader("eat!"), sbuf}),
      Cat({SyncHeader("cwpa"), U64(0x10)}),
      Cat({SyncHeader("cvrp"), U64(0x20), cvrpDict}),
      Cat({SyncHeader("afmt", 3), asbd}),
      SyncHeader("clok", 5),
      Cat({SyncHeader("go! ", 5), U32(0)}),
      Cat({AsynHeader("sprp"), sprp}),
      Cat({AsynHeader("srat"), H("00 00 80 3f 00 00 80 3f"), Time(1, 2)}),
      Cat({AsynHeader("tbas"), U64(7)}),
  };
}

TEST(MalformedInput, EveryTruncatedPrefixFails) {
  for (const Vec& body : ValidBodies()) {
    SCOPED_TRACE(common::FourCCWireText(common::ReadU32(body.data() + 12)));
    // Checking the full body first means that a failing prefix can fail only because of the cut.
    ASSERT_FALSE(ParseAny(body)) << ParseAny(body).Message();
    // n stops below size, so every strict prefix is tried, down to the empty one.
    for (size_t n = 0; n < body.size(); n++) {
      EXPECT_TRUE(ParseAny(Vec(body.begin(), body.begin() + n))) << n;
    }
  }
  // TJMP takes whatever follows its header.
  Vec tjmp = Cat({AsynHeader("tjmp"), H("01 02 03")});
  // The asyn header is 16 bytes. Any prefix at least that long is accepted, because tjmp takes the
  // rest as data.
  for (size_t n = 0; n <= tjmp.size(); n++) {
    EXPECT_EQ(static_cast<bool>(NewAsynTjmpPacketFromBytes(util::Bytes(Vec(tjmp.begin(), tjmp.begin() + n))).err), n < 16);
  }
}

TEST(MalformedInput, DamagedLengthFieldsAtEveryLevel) {
  std::vector<LengthField> fields;
  Vec sbuf;
  Encode(FullSbuf(), sbuf, fields, false);
  const Vec header = AsynHeader("feed");
  for (const LengthField& f : fields) {
    // The values 0 to 7 are shorter than an element header, and 0xFFFFFFFF runs past any input.
    for (uint32_t bad : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(f.code + " length " + std::to_string(bad));
      // A fresh copy per case, so only one length field is damaged at a time.
      Vec damaged = sbuf;
      common::WriteU32(damaged.data() + f.offset, bad);
      auto r = NewAsynCmSampleBufPacketFromBytes(util::Bytes(Cat({header, damaged})));
      // Lengths that are not read (opts) or do not bound a walk (the buffer's
      // and the extension dictionary's own) may still give a valid record;
      // damage inside "sary" is ignored by design.
      bool mayPass = f.insideSary || f.code == "opts" || ((f.code == "sbuf" || f.code == "extn") && bad < 8);
      // For the tolerated cases, only the absence of a crash or an out-of-bounds read is checked.
      if (!mayPass) {
        EXPECT_TRUE(r.err);
      }
    }
  }
}

TEST(MalformedInput, DeepNestingInAPropertyPacket) {
  // A dictionary value inside a dictionary value, far deeper than allowed.
  const int levels = 40000;
  Vec nested;
  for (int i = 0; i < levels; i++) {
    // Each level adds 25 bytes before the next one: an 8-byte dict header, an 8-byte keyv header
    // and the 9-byte "n" key. The innermost empty dict adds 8 more. So the last level has length 8
    // + 25 = 33.
    uint32_t dictLength = 8 + 25 * uint32_t(levels - i);
    // The keyv length is the dict's length minus the dict's own 8-byte header.
    Vec level = Cat({U32(dictLength), Code("dict"), U32(dictLength - 8), Code("keyv"), El("strk", Str("n"))});
    nested.insert(nested.end(), level.begin(), level.end());
  }
  Vec innermost = El("dict", {});
  nested.insert(nested.end(), innermost.begin(), innermost.end());
  // The property body is one key-value entry whose value is the outermost dictionary, about a
  // million bytes of input.
  Vec body = Cat({AsynHeader("sprp"), El("keyv", Cat({El("strk", Str("k")), nested}))});
  auto r = NewAsynSprpPacketFromBytes(util::Bytes(body));
  // Expects the depth error, not a stack overflow.
  EXPECT_EQ(r.err.Message(), "dictionary nesting deeper than 32 levels");
}

}  // namespace
}  // namespace screencapture::packet
