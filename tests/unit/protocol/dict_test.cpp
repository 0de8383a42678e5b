#include <gtest/gtest.h>

#include "screencapture/common/fourcc.h"
#include "screencapture/common/hex_dump.h"
#include "screencapture/coremedia/dict.h"
#include "screencapture/coremedia/format_descriptor.h"
#include "support/wire.h"

namespace screencapture::coremedia {
namespace {
using namespace wire;
using common::FourCC;

const Vec kInt32Zero = El("nmbv", H("03 00 00 00 00"));

TEST(DictSerialize, ErrorDictionaryIs42Bytes) {
  StringKeyDict d;
  d.Entries.push_back({"Error", common::NewNSNumberInt32(0)});
  Vec expected = H("2a 00 00 00 74 63 69 64"   // 42, "dict"
                   "22 00 00 00 76 79 65 6b"   // 34, "keyv"
                   "0d 00 00 00 6b 72 74 73 45 72 72 6f 72"  // 13, "strk", "Error"
                   "0d 00 00 00 76 62 6d 6e 03 00 00 00 00");  // 13, "nmbv", Int32 0
  EXPECT_EQ(SerializeStringKeyDict(d), expected);
  EXPECT_EQ(SerializeStringKeyDict(StringKeyDict{}), H("08 00 00 00 74 63 69 64"));
}

TEST(DictSerialize, EveryWritableKindAndNesting) {
  StringKeyDict inner;
  inner.Entries.push_back({"W", common::NewNSNumberFloat64(2.0)});
  StringKeyDict d;
  d.Entries.push_back({"t", true});
  d.Entries.push_back({"f", false});
  d.Entries.push_back({"s", std::string("xy")});
  d.Entries.push_back({"b", util::Bytes(Vec{1, 2, 3})});
  d.Entries.push_back({"u", common::NewNSNumberUInt64(5)});
  d.Entries.push_back({"n", inner});
  Vec expected = El("dict", Cat({
                                StrEntry("t", El("bulv", H("01"))),
                                StrEntry("f", El("bulv", H("00"))),
                                StrEntry("s", El("strv", Str("xy"))),
                                StrEntry("b", El("datv", H("01 02 03"))),
                                StrEntry("u", El("nmbv", H("04 05 00 00 00 00 00 00 00"))),
                                StrEntry("n", El("dict", StrEntry("W", El("nmbv", H("06 00 00 00 00 00 00 00 40"))))),
                            }));
  Vec out = SerializeStringKeyDict(d);
  EXPECT_EQ(out, expected);

  // What we write, we read back.
  auto back = NewStringDictFromBytes(B(out));
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.String(),
            "StringKeyDict:[{t : true},{f : false},{s : xy},{b : 0x010203},{u : UInt64[5]},"
            "{n : StringKeyDict:[{W : Float64[2.000000]},]},]");
}

TEST(DictSerializeDeathTest, UnwritableKindsAndOversizeEndTheProcess) {
  StringKeyDict withIndexDict;
  withIndexDict.Entries.push_back({"x", IndexKeyDict{}});
  EXPECT_EXIT(SerializeStringKeyDict(withIndexDict), ::testing::ExitedWithCode(1),
              "^Wrong type while serializing dict:IndexKeyDict:\\[\\]\n$");
  StringKeyDict withFormat;
  withFormat.Entries.push_back({"x", std::make_shared<const FormatDescriptor>()});
  EXPECT_EXIT(SerializeStringKeyDict(withFormat), ::testing::ExitedWithCode(1), "^Wrong type while serializing dict:");

  // The encoding fits in 1 MiB: exactly 1 MiB is written, one byte more is refused.
  const size_t overhead = 8 + 16 + 1 + 8;  // dict header, entry and key headers, key "k", datv header
  StringKeyDict fits;
  fits.Entries.push_back({"k", util::Bytes(Vec(kMaxSerializedDictLength - overhead))});
  EXPECT_EQ(SerializeStringKeyDict(fits).size(), kMaxSerializedDictLength);
  StringKeyDict tooBig;
  tooBig.Entries.push_back({"k", util::Bytes(Vec(kMaxSerializedDictLength - overhead + 1))});
  EXPECT_EXIT(SerializeStringKeyDict(tooBig), ::testing::ExitedWithCode(1), "exceeds the limit of 1048576 bytes");
}

TEST(DictParse, WalksToTheEndOfTheGivenBytes) {
  // The dictionary says 8 bytes, yet the entry behind it is read as its own.
  Vec data = Cat({ElLen(8, "dict", {}), StrEntry("a", El("bulv", H("02")))});
  auto d = NewStringDictFromBytes(B(data));
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.value.Entries.size(), 1u);
  EXPECT_EQ(d.value.Entries[0].Key, "a");
  EXPECT_EQ(*d.value.Entries[0].Value.As<bool>(), false);  // only 1 is true
  EXPECT_TRUE(NewStringDictFromBytes(B(El("dict", {}))).value.Entries.empty());
}

TEST(DictParse, FailuresKeepOrDropTheEntriesRead) {
  Vec first = StrEntry("a", El("strv", Str("x")));
  // A broken entry header drops everything.
  auto brokenHeader = NewStringDictFromBytes(B(El("dict", Cat({first, El("kexv", {})}))));
  EXPECT_TRUE(brokenHeader.value.Entries.empty());
  EXPECT_EQ(brokenHeader.err.Message().substr(0, 36), "unknown magic type:vxek (0x6b657876)");

  // A broken value keeps the entries before it.
  Vec badValue = El("zzzz", H("01"));
  auto brokenValue = NewStringDictFromBytes(B(El("dict", Cat({first, StrEntry("b", badValue)}))));
  ASSERT_EQ(brokenValue.value.Entries.size(), 1u);
  EXPECT_EQ(brokenValue.err.Message(),
            "unknown dictionary magic type:zzzz (0x7a7a7a7a), cannot parse value " + common::HexDump(badValue));

  // A value element longer than its entry.
  Vec longValue = ElLen(20, "strv", Str("x"));
  auto tooLong = NewStringDictFromBytes(B(El("dict", StrEntry("c", longValue))));
  EXPECT_EQ(tooLong.err.Message(), "invalid value data length, cannot parse " + common::HexDump(longValue));

  auto badNumber = NewStringDictFromBytes(B(El("dict", StrEntry("n", El("nmbv", H("03 00"))))));
  EXPECT_EQ(badNumber.err.Message().substr(0, 44), "the NSNumber, type 3 should contain 4 bytes:");

  auto wrongMarker = NewStringDictFromBytes(B(El("dicx", {})));
  EXPECT_TRUE(wrongMarker.err);
}

TEST(DictParse, NestedIndexKeyDictionaryAndCustomMarkers) {
  Vec nested = El("dict", IdxEntry(105, El("datv", H("aa bb"))));
  auto d = NewStringDictFromBytes(B(El("dict", StrEntry("n", nested))));
  ASSERT_FALSE(d.err);
  const IndexKeyDict* inner = d.value.Entries[0].Value.As<IndexKeyDict>();
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(inner->getValue(105), nullptr);
  EXPECT_EQ(inner->getValue(105)->As<util::Bytes>()->ToVector(), H("aa bb"));
  EXPECT_EQ(inner->getValue(7), nullptr);
  EXPECT_EQ(d.value.String(), "StringKeyDict:[{n : IndexKeyDict:[{105 : 0xaabb},]},]");

  // Duplicates are kept; the lookup takes the first.
  Vec satt = El("satt", Cat({IdxEntry(1, El("strv", Str("one"))), IdxEntry(1, El("strv", Str("two")))}));
  auto attachments = NewIndexDictFromBytesWithCustomMarker(B(satt), FourCC("satt"));
  ASSERT_FALSE(attachments.err);
  EXPECT_EQ(attachments.value.Entries.size(), 2u);
  EXPECT_EQ(*attachments.value.getValue(1)->As<std::string>(), "one");
  EXPECT_TRUE(NewIndexDictFromBytes(B(satt)).err);  // expects "dict"

  // Byte values are views of the input, not copies.
  util::Bytes input = B(El("dict", IdxEntry(3, El("datv", H("01 02 03 04")))));
  auto viewed = NewIndexDictFromBytes(input);
  EXPECT_TRUE(viewed.value.getValue(3)->As<util::Bytes>()->SharesBufferWith(input));
}

TEST(DictParse, KeyValueEntry) {
  auto kv = ParseKeyValueEntry(B(StrEntry("ObeyEmptyMediaMarkers", El("bulv", H("01")))));
  ASSERT_FALSE(kv.err);
  EXPECT_EQ(kv.key, "ObeyEmptyMediaMarkers");
  EXPECT_TRUE(*kv.value.As<bool>());
  EXPECT_TRUE(ParseKeyValueEntry(B(El("keyx", {}))).err);
}

// Lengths the format leaves open: each one fails with an error, none loops
// or reads outside the input (ASan checks the latter).
TEST(DictParse, ShortLengthsAreRefused) {
  for (uint32_t len : {0u, 1u, 4u, 7u}) {
    SCOPED_TRACE(len);
    // Entry shorter than its header (a length of 0 would never advance).
    EXPECT_TRUE(NewStringDictFromBytes(B(El("dict", ElLen(len, "keyv", H("00 00 00 00 00 00 00 00"))))).err);
    // Key and value elements.
    Vec shortKey = El("keyv", Cat({ElLen(len, "strk", {}), El("bulv", H("01"))}));
    EXPECT_TRUE(NewStringDictFromBytes(B(El("dict", shortKey))).err);
    Vec shortValue = El("keyv", Cat({El("strk", Str("k")), ElLen(len, "bulv", H("01"))}));
    EXPECT_TRUE(NewStringDictFromBytes(B(El("dict", shortValue))).err);
  }
  // An index key needs its 2 key bytes; a truth value its one byte.
  EXPECT_TRUE(NewIndexDictFromBytes(B(El("dict", El("keyv", Cat({ElLen(9, "idxk", H("01")), El("bulv", H("01"))}))))).err);
  EXPECT_TRUE(NewStringDictFromBytes(B(El("dict", StrEntry("k", El("bulv", {}))))).err);
  // Fewer than 8 bytes where the value starts.
  EXPECT_TRUE(NewStringDictFromBytes(B(El("dict", El("keyv", Cat({El("strk", Str("k")), H("01 02 03")}))))).err);
  EXPECT_TRUE(NewStringDictFromBytes(B(El("dict", ElLen(0xFFFFFFFF, "keyv", {})))).err);
}

// Each level is a dictionary holding one entry "n" whose value is the next
// level; written front to back, since wrapping level by level costs O(n²).
Vec NestedDicts(int levels) {
  Vec v;
  for (int i = 0; i < levels - 1; i++) {
    uint32_t dictLength = 8 + 25 * uint32_t(levels - 1 - i);
    Vec level = Cat({U32(dictLength), Code("dict"), U32(dictLength - 8), Code("keyv"), El("strk", Str("n"))});
    v.insert(v.end(), level.begin(), level.end());
  }
  Vec innermost = El("dict", {});
  v.insert(v.end(), innermost.begin(), innermost.end());
  return v;
}

TEST(DictParse, NestingDeeperThan32LevelsIsRefused) {
  EXPECT_FALSE(NewStringDictFromBytes(B(NestedDicts(32))).err);
  EXPECT_EQ(NewStringDictFromBytes(B(NestedDicts(33))).err.Message(), "dictionary nesting deeper than 32 levels");
  // Tens of thousands of levels fit in one packet; they must not exhaust the stack.
  EXPECT_TRUE(NewStringDictFromBytes(B(NestedDicts(50000))).err);

  // A format description's extension dictionary counts as a level too.
  auto fdscHolding = [](const Vec& extn) {
    return El("fdsc", Cat({El("mdia", Code("vide")), El("vdim", Cat({U32(1), U32(1)})), El("codc", Code("avc1")), extn}));
  };
  Vec chain = El("extn", {});
  for (int i = 0; i < 40; i++) chain = El("extn", IdxEntry(1, fdscHolding(chain)));
  auto deep = NewFormatDescriptorFromBytes(B(fdscHolding(chain)));
  EXPECT_EQ(deep.err.Message(), "dictionary nesting deeper than 32 levels");
}

}  // namespace
}  // namespace screencapture::coremedia
