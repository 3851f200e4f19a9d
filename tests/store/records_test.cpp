/*
 * Checks single records: when their bytes count as valid, how links lead from a first record to
 * the current data, and how name, GUID and attributes are read and compared. The tests add records
 * to an image, adjust or damage chosen bytes, and pass raw record pointers with a store descriptor
 * to the functions under test. Name sizes handed to RecordData and ReadRecordData are bytes with
 * the terminator, so "Ab" in the one-byte form counts 3. Offsets used by hand follow the layout:
 * size at 4, Next at 6, flags at 9, GUID index or inline GUID at 10.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/nvar_builder.h"
#include "store/records.h"
#include "store/walk.h"
#include "store_fixture.h"

using namespace nvt;
using storetest::kGuidA;
using storetest::kGuidB;

namespace {

// An image with its store descriptor. Done takes the descriptor from the image as it stands, so
// call it after the last record is added; changing the bytes of a record later needs no new call.
struct Img {
  NvarImage Image{4096};
  VariableStore S{};
  void Done(uint8_t Flags = STORE_NON_VOLATILE) { S = Image.Store(Flags); }
  uint8_t* At(size_t Offset) { return Image.Data() + Offset; }
};

TEST(RecordValidity, HeaderRules) {
  struct Case {
    const char* What;
    uint16_t Size;
    uint8_t Flags;
    bool Signed;
    bool Valid;
  } cases[] = {
      {"size 10", 10, NVAR_VALID | NVAR_ASCII_NAME, true, false},
      {"size 65535", 0xFFFF, NVAR_VALID | NVAR_ASCII_NAME, true, false},
      {"size 11", 11, NVAR_VALID | NVAR_ASCII_NAME, true, true},
      {"flags erased", 20, 0xFF, true, false},
      {"no signature", 20, NVAR_VALID, false, false},
      {"past RecordEnd", 5000, NVAR_VALID, true, false},
      {"deleted is still valid", 20, NVAR_ASCII_NAME, true, true},
  };
  for (const Case& c : cases) {
    Img img;
    // Twenty bytes are written whatever c.Size claims. The 0x41 filler holds no terminator, and
    // the deleted record of size 20 shows that validity does not ask for one.
    std::vector<uint8_t> raw(20, 0x41);
    WriteU32(raw.data(), c.Signed ? NVAR_SIGNATURE : 0x12345678);
    WriteU16(raw.data() + 4, c.Size);
    WriteU24(raw.data() + 6, NVAR_NEXT_NONE);
    raw[9] = c.Flags;
    img.Image.AddRaw(raw);
    VariableStore s{};
    s.Base = img.Image.Data();
    s.Size = img.Image.Size();
    s.RecordEnd = s.Base + 1000;  // a fixed limit, independent of the scan
    s.GuidTop = s.Base + s.Size - 16;
    EXPECT_EQ(IsValidRecord(s.Base, &s), c.Valid) << c.What;
  }
}

// Ten header bytes and one GUID index byte leave nothing for a name, not even a terminator, so the
// empty name must not match either.
TEST(RecordValidity, SizeElevenHasNoNameAndMatchesNothing) {
  Img img;
  std::vector<uint8_t> raw(11, 0);
  WriteU32(raw.data(), NVAR_SIGNATURE);
  WriteU16(raw.data() + 4, 11);
  WriteU24(raw.data() + 6, NVAR_NEXT_NONE);
  raw[9] = NVAR_VALID | NVAR_ASCII_NAME;
  img.Image.AddRaw(raw);
  img.Done();
  EXPECT_TRUE(IsValidRecord(img.At(0), &img.S));
  EXPECT_FALSE(RecordMatchesName(img.At(0), u"", &kGuidA, nullptr, &img.S));
  UINTN size = 0;
  EXPECT_EQ(RecordData(img.At(0), 1, &img.S, &size), nullptr);
}

TEST(RecordValidity, ExtendedHeaderSizeMustFitBehindTheName) {
  struct Case {
    uint16_t ExtSize;
    bool Valid;
  } cases[] = {{0xFFFF, false}, {2, false}, {0, false}, {3, true}, {3 + 4, true}, {3 + 5, false}};
  for (const Case& c : cases) {
    Img img;
    RecordOptions o;
    o.Ext = {0, 0, 0};
    // 10 header bytes, 1 GUID index, 3 name, 4 data and 3 extension bytes make 21. An ExtSize of 7
    // takes all the data and leaves 0 bytes, 8 would reach into the name, and below 3 there is no
    // room for the extension's own first byte and length.
    size_t at = img.Image.Add(u"Ab", kGuidA, {0, 2, 3, 4}, o);
    uint16_t size = ReadU16(img.At(at + 4));
    img.Image.Put16(at + size - 2, c.ExtSize);
    img.Done();
    EXPECT_EQ(IsValidRecord(img.At(at), &img.S), c.Valid) << c.ExtSize;
    UINTN dataSize = 99;
    UINT8* data = RecordData(img.At(at), 3, &img.S, &dataSize);
    if (c.Valid) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(dataSize, 4u + 3u - c.ExtSize);
    } else {
      EXPECT_EQ(data, nullptr);
    }
  }
}

TEST(RecordValidity, ChecksumCountsOnlyForLiveRecords) {
  for (bool live : {true, false}) {
    Img img;
    RecordOptions o;
    o.Ext = {NVAR_EXT_CHECKSUM, 0, 0, 0};  // attributes, checksum byte, ExtSize
    o.Valid = live;
    size_t at = img.Image.Add(u"Sum", kGuidA, {9, 8, 7}, o);
    uint16_t size = ReadU16(img.At(at + 4));
    // Fix the checksum byte so the sum holds, then break it.
    img.Image.Put8(at + size - 3, 0);
    // With the checksum byte at 0, the result is the value that brings the whole sum to 0 once it
    // is put there.
    uint8_t fix = RecordChecksum(img.At(at));
    img.Image.Put8(at + size - 3, fix);
    img.Done();
    EXPECT_EQ(RecordChecksum(img.At(at)), 0);
    EXPECT_TRUE(IsValidRecord(img.At(at), &img.S));
    img.Image.Put8(at + size - 3, (uint8_t)(fix + 1));
    EXPECT_NE(RecordChecksum(img.At(at)), 0);
    EXPECT_EQ(IsValidRecord(img.At(at), &img.S), !live);
    // Signature and Next lie outside the sum.
    img.Image.Put8(at + size - 3, fix);
    // Linking a continuation rewrites Next in a record whose sum was already taken, so Next must
    // not count.
    img.Image.Put24(at + 6, size);
    EXPECT_EQ(RecordChecksum(img.At(at)), 0);
  }
}

TEST(RecordChain, CurrentDataIsTheLastValidLinkedRecord) {
  Img img;
  size_t first = img.Image.Add(u"Chain", kGuidA, Bytes("one"));
  img.Image.Append(first, Bytes("two"));
  size_t third = img.Image.Append(first, Bytes("three"));
  // Lies directly behind the chain but no link leads to it, so its data must not become the
  // current data.
  img.Image.Append(first, Bytes("unlinked"), {}, /*Link=*/false);
  img.Done();
  UINTN size = 0;
  UINT8* data = RecordData(img.At(first), 6, &img.S, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string((char*)data, size), "three");
  EXPECT_EQ(LastRecordOfChain(img.At(first), &img.S), img.At(third));
  // Starting from the cached last record gives the same.
  EXPECT_EQ(LastRecordOfChain(img.At(third), &img.S), img.At(third));
}

// The link in the first record is good, but its target fails validation, so the chain ends before
// it and the old data stays current.
TEST(RecordChain, BadSecondRecordLeavesTheFirstData) {
  Img img;
  size_t first = img.Image.Add(u"Chain", kGuidA, Bytes("old"));
  size_t second = img.Image.Append(first, Bytes("new"));
  img.Image.Put32(second, 0xFFFFFFFF);  // body written, signature never
  img.Done();
  UINTN size = 0;
  UINT8* data = RecordData(img.At(first), 6, &img.S, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string((char*)data, size), "old");
}

TEST(RecordChain, OutOfRangeLinkEndsTheChainButKeepsTheRecord) {
  // A link torn after its first byte reads 0xFFFFxx; a link into the record itself or past the
  // records is damage of the same kind. The record and its old value stay.
  for (uint32_t next : {0xFFFF23u, 5u, 0x0FFFFFu}) {
    Img img;
    size_t first = img.Image.Add(u"Torn", kGuidA, Bytes("old"));
    img.Image.Append(first, Bytes("new"), {}, false);
    img.Image.Put24(first + 6, next);
    img.Done();
    EXPECT_TRUE(IsValidRecord(img.At(first), &img.S)) << next;
    EXPECT_EQ(FindInStore(u"Torn", &kGuidA, nullptr, &img.S), img.At(first));
    UINTN size = 0;
    UINT8* data = RecordData(img.At(first), 5, &img.S, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string((char*)data, size), "old");
  }
  // A link to the record right behind (Next == Size) is the ordinary case.
  Img img;
  size_t first = img.Image.Add(u"Next", kGuidA, Bytes("a"));
  size_t second = img.Image.Append(first, Bytes("b"));
  EXPECT_EQ(second - first, ReadU16(img.At(first + 4)));
  img.Done();
  EXPECT_EQ(LastRecordOfChain(img.At(first), &img.S), img.At(second));
}

// Two is valid and within range, but it carries a name and GUID of its own. Following the link
// would hand out its data as that of One.
TEST(RecordChain, LinkToAFullRecordEndsTheChain) {
  Img img;
  size_t first = img.Image.Add(u"One", kGuidA, Bytes("a"));
  size_t other = img.Image.Add(u"Two", kGuidA, Bytes("b"));
  img.Image.Put24(first + 6, (uint32_t)(other - first));
  img.Done();
  EXPECT_EQ(LastRecordOfChain(img.At(first), &img.S), img.At(first));
}

TEST(RecordRead, SizesAndStatuses) {
  Img img;
  size_t empty = img.Image.Add(u"Empty", kGuidA, {});
  size_t full = img.Image.Add(u"Full", kGuidA, Bytes("0123456789"));
  img.Done();
  uint8_t buffer[16];
  std::memset(buffer, 0xAA, sizeof buffer);
  UINTN size = sizeof buffer;
  // An empty value is a success with size 0, and the buffer is left untouched.
  EXPECT_EQ(ReadRecordData(img.At(empty), 6, nullptr, &size, buffer, &img.S), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer[0], 0xAA);

  size = 4;
  // The needed size comes back, 10 for the ten digits, and nothing is copied.
  EXPECT_EQ(ReadRecordData(img.At(full), 5, nullptr, &size, buffer, &img.S), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buffer[0], 0xAA);

  size = sizeof buffer;
  UINT32 attributes = 0;
  EXPECT_EQ(ReadRecordData(img.At(full), 5, &attributes, &size, buffer, &img.S), EFI_SUCCESS);
  EXPECT_EQ(std::string((char*)buffer, size), "0123456789");
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE);

  EXPECT_EQ(ReadRecordData(img.At(img.Image.End), 5, nullptr, &size, buffer, &img.S), EFI_NOT_FOUND);
  EXPECT_EQ(ReadRecordData(nullptr, 5, nullptr, &size, buffer, &img.S), EFI_NOT_FOUND);
}

// Expected values are the UEFI attribute bits: 0x01 non-volatile, from the store; 0x02 boot
// service access, set in every case; 0x04 runtime access; 0x08 hardware error record. For
// authenticated records 0x10 and 0x20 come from the first extension byte, and its other bits are
// dropped: 0x91 gives 0x12 with the boot bit.
TEST(RecordAttributes, FromTheFirstRecordOnly) {
  struct Case {
    uint8_t Flags;
    std::vector<uint8_t> Ext;
    uint8_t StoreFlags;
    UINT32 Expected;
  } cases[] = {
      {0, {}, 0, 0x02},
      {NVAR_RUNTIME, {}, STORE_NON_VOLATILE, 0x07},
      {NVAR_HW_ERROR_RECORD | NVAR_RUNTIME, {}, STORE_NON_VOLATILE, 0x0F},
      {NVAR_AUTH_WRITE | NVAR_RUNTIME, {0x20, 0, 0}, STORE_NON_VOLATILE, 0x27},
      {NVAR_AUTH_WRITE, {0x10 | 0x01 | 0x80, 0, 0, 0}, 0, 0x12},
      {0, {0x30, 0, 0}, 0, 0x02},  // kind bits count only for authenticated variables
  };
  for (const Case& c : cases) {
    Img img;
    RecordOptions o;
    o.ExtraFlags = c.Flags;
    o.Ext = c.Ext;
    size_t at = img.Image.Add(u"Attr", kGuidA, Bytes("x"), o);
    if (!c.Ext.empty() && (c.Ext[0] & NVAR_EXT_CHECKSUM)) {
      // Make the checksum hold so the record stays valid: the sum covers everything from 10.
      uint16_t size = ReadU16(img.At(at + 4));
      uint8_t fix = RecordChecksum(img.At(at));
      img.Image.Put8(at + size - 3, (uint8_t)(img.At(at)[size - 3] + fix));
    }
    img.Done(c.StoreFlags);
    UINT32 attributes = 0;
    ASSERT_EQ(RecordAttributes(img.At(at), &img.S, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, c.Expected) << (int)c.Flags;
  }
  Img img;
  size_t first = img.Image.Add(u"A", kGuidA, Bytes("x"));
  // Only the first record speaks for the variable: a continuation with a runtime flag of its own
  // gets an error, not attributes.
  size_t cont = img.Image.Append(first, Bytes("y"), {.ExtraFlags = NVAR_RUNTIME});
  img.Done();
  UINT32 attributes = 0;
  EXPECT_EQ(RecordAttributes(img.At(cont), &img.S, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordAttributes(img.At(first), &img.S, nullptr), EFI_INVALID_PARAMETER);
}

TEST(RecordName, MatchingRules) {
  Img img;
  size_t ascii = img.Image.Add(u"Caf\u00e9", kGuidA, Bytes("x"));
  size_t wide = img.Image.Add(u"\u4e2d\u6587", kGuidA, Bytes("x"));
  size_t inlined = img.Image.Add(u"Inline", kGuidB, Bytes("x"), {.GuidInline = true});
  img.Done();
  UINTN size = 0;
  EXPECT_TRUE(RecordMatchesName(img.At(ascii), u"Caf\u00e9", &kGuidA, &size, &img.S));
  // Four characters and a terminator at one byte each. The wide name below takes two bytes for
  // each: 2 * 2 + 2 = 6.
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(RecordMatchesName(img.At(ascii), u"caf\u00e9", &kGuidA, nullptr, &img.S));
  EXPECT_FALSE(RecordMatchesName(img.At(ascii), u"Caf", &kGuidA, nullptr, &img.S));
  EXPECT_FALSE(RecordMatchesName(img.At(ascii), u"Caf\u00e9s", &kGuidA, nullptr, &img.S));
  EXPECT_FALSE(RecordMatchesName(img.At(ascii), u"Caf\u00e9", &kGuidB, nullptr, &img.S));
  EXPECT_TRUE(RecordMatchesName(img.At(wide), u"\u4e2d\u6587", &kGuidA, &size, &img.S));
  EXPECT_EQ(size, 6u);
  EXPECT_TRUE(RecordMatchesName(img.At(inlined), u"Inline", &kGuidB, &size, &img.S));
  // An inline GUID starts right behind the 10 header bytes, where other records keep their index.
  EXPECT_EQ(RecordGuid(img.At(inlined), &img.S), (const EFI_GUID*)(img.At(inlined) + 10));
}

// A name counts only if its terminator lies within the record, so even the four characters now
// present do not match. The record itself stays valid, since validity does not depend on the
// terminator.
TEST(RecordName, UnterminatedNameNeverMatches) {
  Img img;
  size_t at = img.Image.Add(u"Abc", kGuidA, {});
  uint16_t size = ReadU16(img.At(at + 4));
  img.Image.Put8(at + size - 1, 'd');  // the terminator becomes a character: no 0 inside the record
  img.Done();
  EXPECT_TRUE(IsValidRecord(img.At(at), &img.S));
  EXPECT_FALSE(RecordMatchesName(img.At(at), u"Abcd", &kGuidA, nullptr, &img.S));
  EXPECT_FALSE(RecordMatchesName(img.At(at), u"Abc", &kGuidA, nullptr, &img.S));
  EXPECT_FALSE(RecordNameSize(img.At(at), nullptr, nullptr));
}

TEST(RecordGuid, SlotOutsideTheStoreMatchesNothing) {
  // A small image of its own allocation, so that any read before it is caught by ASan.
  NvarImage image(64);
  RecordOptions o;
  // Slot i starts at Size - 16 * (i + 1), counted down from the end of the image. Slot 200 of 64
  // bytes would be at -3152, before the allocation.
  o.GuidIndex = 200;
  size_t at = image.Add(u"Far", kGuidA, {}, o);
  VariableStore s = image.Store(STORE_DEFAULTS_FLAGS, false);
  EXPECT_EQ(RecordGuid(image.Data() + at, &s), nullptr);
  EXPECT_FALSE(RecordMatchesName(image.Data() + at, u"Far", &kGuidA, nullptr, &s));
  EXPECT_EQ(FindInStore(u"Far", &kGuidA, nullptr, &s), nullptr);
  // Slot 2 of a 64-byte image lies at offset 16: inside, but erased, so it holds no GUID (and
  // the record must not take on one that a later write puts there).
  image.Put8(at + 10, 2);
  EXPECT_EQ(RecordGuid(image.Data() + at, &s), nullptr);
  // Compared with the slot's own bytes, so only the rule on erased slots can refuse the match.
  EXPECT_FALSE(RecordMatchesName(image.Data() + at, u"Far", reinterpret_cast<const EFI_GUID*>(image.Data() + 16),
                                 nullptr, &s));
  image.Put32(16, 0x12345678);
  EXPECT_EQ(RecordGuid(image.Data() + at, &s), (const EFI_GUID*)(image.Data() + 16));
  // Slot 3 would start at offset 0, inside the header of a store with one.
  NvarImage headed(80, 8);
  // 80 - 16 * 5 = 0, so slot 4 lies over the 8 header bytes.
  o.GuidIndex = 4;
  size_t h = headed.Add(u"H", kGuidA, {}, o);
  VariableStore hs = headed.Store(STORE_NON_VOLATILE);
  EXPECT_EQ(RecordGuid(headed.Data() + h, &hs), nullptr);
}

// Neither the form of the name nor the place of the GUID matters. Volatility does: a non-volatile
// record and a default are the same variable, while a volatile one with equal name and GUID is
// another.
TEST(RecordIdentity, SameVariable) {
  Img a, b;
  size_t a1 = a.Image.Add(u"Name", kGuidA, Bytes("1"));
  size_t a2 = a.Image.Add(u"Name", kGuidA, Bytes("2"), {.Form = NameForm::Wide});
  size_t a3 = a.Image.Add(u"Name", kGuidB, Bytes("3"));
  size_t b1 = b.Image.Add(u"Name", kGuidA, Bytes("4"), {.GuidInline = true});
  a.Done(STORE_NON_VOLATILE);
  b.Done(STORE_DEFAULTS_FLAGS);
  EXPECT_TRUE(SameVariable(a.At(a1), &a.S, b.At(b1), &b.S));
  EXPECT_TRUE(SameVariable(a.At(a1), &a.S, a.At(a2), &a.S));  // one-byte and two-byte forms of one text
  EXPECT_FALSE(SameVariable(a.At(a1), &a.S, a.At(a3), &a.S));
  EXPECT_TRUE(SameNameAndGuid(a.At(a1), &a.S, a.At(a2), &a.S));
  Img v;
  size_t v1 = v.Image.Add(u"Name", kGuidA, Bytes("5"));
  v.Done(0);
  EXPECT_FALSE(SameVariable(a.At(a1), &a.S, v.At(v1), &v.S));  // volatile against non-volatile
}

}  // namespace
