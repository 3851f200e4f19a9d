/*
 * Checks how a store's descriptor is derived from raw NVAR bytes, and how records are then walked
 * and looked up. A test adds records to an NvarImage, keeps their offsets, damages bytes where
 * needed and only then calls Store, since the descriptor reflects the image as it was at that
 * call. Records grow up from the header while GUIDs fill 16-byte slots counted down from the end,
 * so a record's size and its GUID index both need bounds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/nvar_builder.h"
#include "platform/guids.h"
#include "store/records.h"
#include "store/walk.h"
#include "store_fixture.h"

using namespace nvt;
using storetest::kGuidA;
using storetest::kGuidB;

namespace {

std::vector<size_t> LiveOffsets(VariableStore& S) {
  std::vector<size_t> out;
  for (UINT8* r = FirstLiveRecord(&S); r != nullptr; r = NextLiveRecord(r, &S)) out.push_back(r - S.Base);
  return out;
}

TEST(StoreInit, ErasedImageIsEmpty) {
  for (size_t header : {0, 64}) {
    NvarImage image(4096, header);
    VariableStore s = image.Store(STORE_NON_VOLATILE);
    EXPECT_EQ(s.FirstRecord, s.Base + header);
    EXPECT_EQ(s.RecordEnd, s.FirstRecord);
    EXPECT_EQ(s.GuidTop, s.Base + 4096 - 16);
    EXPECT_EQ(s.GuidCount, 0);
    EXPECT_EQ(s.EnumCursor, nullptr);
    EXPECT_EQ(FirstLiveRecord(&s), nullptr);
    EXPECT_EQ(NextRecord(s.FirstRecord, &s), nullptr);
  }
}

TEST(StoreInit, LeadingDeletedRecordsAreSkippedButTheirGuidsCounted) {
  NvarImage image(4096, 16);
  size_t d[3];
  for (int i = 0; i < 3; i++) {
    d[i] = image.Add(u"Dead" + std::u16string(1, u'0' + i), MakeGuid(10 + i), Bytes("x"));
    image.Delete(d[i]);
  }
  size_t live = image.Add(u"Live", kGuidA, Bytes("y"));
  VariableStore s = image.Store(STORE_NON_VOLATILE);
  EXPECT_EQ(s.FirstRecord, s.Base + live);
  // Three deleted records and a live one use four distinct GUIDs, so the count is 4 although
  // FirstRecord has moved past the first three.
  EXPECT_EQ(s.GuidCount, 4);
  EXPECT_EQ(s.RecordEnd, s.Base + image.End);
  EXPECT_EQ(s.LastWriteSize, image.End - live);
}

TEST(StoreInit, GuidCountIsOneWithoutIndexedRecords) {
  NvarImage image(1024);
  image.Add(u"A", kGuidA, {}, {.GuidInline = true});
  VariableStore s = image.Store(STORE_NON_VOLATILE);
  // An erased image counts 0 GUIDs, but here the count is 1 even though the only record carries
  // its GUID inline.
  EXPECT_EQ(s.GuidCount, 1);
}

TEST(StoreScan, HalfWrittenRecordAfterTheLastIsSteppedOverWhenItFits) {
  NvarImage image(1024);
  size_t a = image.Add(u"A", kGuidA, Bytes("1"));
  size_t torn = image.Add(u"B", kGuidA, Bytes("22"), {.Signed = false});
  VariableStore s = image.Store(STORE_NON_VOLATILE);
  EXPECT_EQ(s.RecordEnd, s.Base + image.End);
  EXPECT_EQ(s.LastWriteSize, image.End - a);
  EXPECT_EQ(LiveOffsets(s), std::vector<size_t>{a});
  // A torn size that reaches into the GUID slots is not trusted.
  image.Put16(torn + 4, (uint16_t)(1024 - 16 - torn));
  // The patched size makes the torn record end at 1024 - 16 = 1008, where the first GUID slot
  // begins. The scan refuses it, so RecordEnd drops back to the start of that record and
  // LastWriteSize to the size of a alone.
  s = image.Store(STORE_NON_VOLATILE);
  EXPECT_EQ(s.RecordEnd, s.Base + torn);
  EXPECT_EQ(s.LastWriteSize, torn - a);
}

TEST(StoreWalk, DamagedRecordsAreSteppedOverOrEndTheWalk) {
  // Size doubles as a selector. With Patch false the record is merely left unsigned; with Patch
  // true, 0 means the flags byte at offset 9 is erased, and another value overwrites the size
  // field at offset 4. The walk can go on only from a plausible size: 4090 overruns the 4096-byte
  // store from any start past offset 6, and 5 does not even reach the flags.
  struct Case {
    const char* What;
    bool Patch;
    uint16_t Size;
    bool Reaches;
  } cases[] = {
      {"no signature, sane size", false, 0, true},
      {"flags erased", true, 0, true},
      {"size erased", true, 0xFFFF, false},
      {"size past the store", true, 4090, false},
      {"size below the minimum", true, 5, false},
  };
  for (const Case& c : cases) {
    NvarImage image(4096);
    size_t a = image.Add(u"A", kGuidA, Bytes("1"));
    size_t bad = image.Add(u"Bad", kGuidA, Bytes("2"), {.Signed = !c.Patch ? false : true});
    size_t b = image.Add(u"B", kGuidA, Bytes("3"));
    if (c.Patch && c.Size == 0) image.Put8(bad + 9, 0xFF);
    if (c.Patch && c.Size != 0) image.Put16(bad + 4, c.Size);
    VariableStore s = image.Store(STORE_NON_VOLATILE, false);
    std::vector<size_t> want = {a};
    if (c.Reaches) want.push_back(b);
    EXPECT_EQ(LiveOffsets(s), want) << c.What;
    EXPECT_EQ(NextRecord(s.Base + bad, &s), c.Reaches ? s.Base + b : nullptr) << c.What;
  }
}

TEST(StoreWalk, DamagedFirstRecordDoesNotHideTheStore) {
  NvarImage image(4096, 32);
  size_t bad = image.Add(u"Bad", kGuidA, Bytes("0"));
  size_t a = image.Add(u"A", kGuidA, Bytes("1"));
  size_t b = image.Add(u"B", kGuidB, Bytes("2"));
  image.Put32(bad, 0x00000000);  // signature destroyed
  VariableStore s = image.Store(STORE_NON_VOLATILE);
  EXPECT_EQ(s.FirstRecord, s.Base + a);
  EXPECT_EQ(s.RecordEnd, s.Base + image.End);
  EXPECT_EQ(s.GuidCount, 2);
  EXPECT_EQ(LiveOffsets(s), (std::vector<size_t>{a, b}));
  EXPECT_EQ(FindInStore(u"B", &kGuidB, nullptr, &s), s.Base + b);
}

TEST(StoreWalk, DeletedAndContinuationRecordsAreNotLive) {
  NvarImage image(4096);
  size_t a = image.Add(u"A", kGuidA, Bytes("1"));
  // The extra data goes into a continuation record, which belongs to a and must not show up as an
  // offset of its own.
  image.Append(a, Bytes("11"));
  size_t dead = image.Add(u"Dead", kGuidA, Bytes("2"));
  image.Delete(dead);
  size_t b = image.Add(u"B", kGuidA, Bytes("3"));
  VariableStore s = image.Store(STORE_NON_VOLATILE);
  EXPECT_EQ(LiveOffsets(s), (std::vector<size_t>{a, b}));
  EXPECT_EQ(FindInStore(u"Dead", &kGuidA, nullptr, &s), nullptr);
}

TEST(StoreFind, FirstMatchByAddressWins) {
  NvarImage image(4096);
  image.Add(u"Other", kGuidA, Bytes("0"));
  size_t first = image.Add(u"Twin", kGuidA, Bytes("1"));
  image.Add(u"Twin", kGuidA, Bytes("2"));
  image.Add(u"Twin", kGuidB, Bytes("3"));
  VariableStore s = image.Store(STORE_NON_VOLATILE);
  UINTN size = 0;
  EXPECT_EQ(FindInStore(u"Twin", &kGuidA, &size, &s), s.Base + first);
  // The size handed back is that of the stored name with its terminator, 4 + 1 = 5. RecordData
  // takes it to locate the data.
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(FindInStore(u"twin", &kGuidA, &size, &s), nullptr);
}

TEST(StoreFromVariable, DefaultsStoreIsAViewOfTheVariableData) {
  NvarImage defaults(512);
  defaults.Add(u"Setup", kGuidA, Bytes("default"));
  NvarImage nv(8192, 64);
  size_t holder = nv.Add(u"StdDefaults", DefaultsVariableGuid, defaults.Bytes);
  VariableStore s = nv.Store(STORE_NON_VOLATILE);
  VariableStore view{};
  ASSERT_EQ(StoreFromVariable(u"StdDefaults", &s, &view), &view);
  // The header up to the flags (10 bytes) and the GUID index (1) make 11, the ASCII name with its
  // terminator 12, so the data starts 23 bytes into the holder. The view points into the outer
  // image, which must outlive it.
  EXPECT_EQ(view.Base, s.Base + holder + 11 + 12);
  EXPECT_EQ(view.Size, 512u);
  EXPECT_EQ(view.StoreFlags, STORE_DEFAULTS_FLAGS);
  EXPECT_EQ(view.HeaderSize, 0u);
  EXPECT_EQ(view.Access, nullptr);
  UINTN size = 0;
  UINT8* r = FindInStore(u"Setup", &kGuidA, &size, &view);
  ASSERT_NE(r, nullptr);
  UINTN dataSize = 0;
  UINT8* data = RecordData(r, size, &view, &dataSize);
  EXPECT_EQ(std::string((char*)data, dataSize), "default");
  EXPECT_EQ(StoreFromVariable(u"MfgDefaults", &s, &view), nullptr);
}

TEST(StoreFromVariable, TinyOrGarbageDefaultsStayInside) {
  // The defaults image is the data of a variable anyone may write: 0 to 40 bytes of anything.
  for (size_t len = 0; len < 40; len++) {
    for (uint8_t fill : {0x00, 0xFF, 0x4E}) {
      std::vector<uint8_t> data(len, fill);
      // From 11 bytes on there is room for a header and a GUID index, so the record claims the
      // whole image. Index 200 would put its slot (200 + 1) * 16 = 3216 bytes below the end of an
      // image of at most 39, so RecordGuid has to answer null and the name match must fail.
      if (len >= 11) {
        WriteU32(data.data(), NVAR_SIGNATURE);
        WriteU16(data.data() + 4, (uint16_t)len);
        data[9] = NVAR_VALID | NVAR_ASCII_NAME;
        data[10] = 0xC8;  // GUID index 200
      }
      NvarImage nv(4096);
      nv.Add(u"StdDefaults", DefaultsVariableGuid, data);
      VariableStore s = nv.Store(STORE_NON_VOLATILE);
      VariableStore view{};
      ASSERT_EQ(StoreFromVariable(u"StdDefaults", &s, &view), &view);
      EXPECT_EQ(view.Size, len);
      for (UINT8* r = FirstLiveRecord(&view); r != nullptr; r = NextLiveRecord(r, &view)) {
        EXPECT_EQ(RecordGuid(r, &view), nullptr);
        EXPECT_FALSE(RecordMatchesName(r, u"", &kGuidA, nullptr, &view));
      }
    }
  }
}

}  // namespace
