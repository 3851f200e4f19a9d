// Copies between stores take each variable from the record the enumeration hands over; the
// result must be the bytes a copy by name gives (every name looked up in the destination, then
// in the source), whatever the source holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/nvar_builder.h"
#include "store/enumerate.h"
#include "store/index.h"
#include "store/walk.h"
#include "update/rebuild.h"
#include "update/record_write.h"
#include "update/write_rig.h"

namespace {

using nvt::NvarImage;
using nvt::RecordOptions;

const EFI_GUID A = nvt::MakeGuid(1), B = nvt::MakeGuid(2), C = nvt::MakeGuid(3);

struct Copied {
  std::vector<uint8_t> Bytes;
  uint64_t RecordEnd;
  uint16_t GuidCount;
  EFI_STATUS Status;
};

Copied Take(VariableStore& S, EFI_STATUS Status) {
  Copied Out{std::vector<uint8_t>(S.Base, S.Base + S.Size), uint64_t(S.RecordEnd - S.Base), S.GuidCount, Status};
  ReleaseScratch(S.Base);
  return Out;
}

// A scratch store shaped like Source, with Seed's variables written into it first.
VariableStore Destination(const VariableStore& Source, const std::function<void(VariableStore&)>& Seed) {
  VariableStore D;
  EXPECT_EQ(CreateScratchStore(&D, Source.Size, Source.HeaderSize, Source.StoreFlags), EFI_SUCCESS);
  if (Seed) Seed(D);
  return D;
}

// The copy by name: the enumeration's names, each copied with CopyVariable.
Copied ByName(VariableStore& Source, KeepFilter Filter, const std::function<void(VariableStore&)>& Seed) {
  VariableStore D = Destination(Source, Seed);
  std::vector<CHAR16> Name(Source.Size / 2, 0);
  EFI_GUID Guid = {};
  EFI_STATUS Status;
  for (;;) {
    UINTN Size = Name.size() * 2;
    Status = NextNameInStore(&Size, Name.data(), &Guid, &Source);
    if (EFI_ERROR(Status)) break;
    if (Filter != nullptr && !Filter(nullptr, Name.data(), &Guid)) continue;
    EFI_STATUS Copy = CopyVariable(Name.data(), &Guid, &Source, &D);
    if (EFI_ERROR(Copy) && Copy != EFI_NOT_FOUND && Copy != EFI_ALREADY_STARTED) return Take(D, Copy);
  }
  return Take(D, Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status);
}

Copied ByStore(VariableStore& Source, KeepFilter Filter, const std::function<void(VariableStore&)>& Seed) {
  VariableStore D = Destination(Source, Seed);
  EFI_STATUS Status = CopyStoreVariables(&Source, &D, Filter, nullptr, nullptr);
  return Take(D, Status);
}

bool NotGuidB(const VOID*, const CHAR16*, const EFI_GUID* Guid) { return std::memcmp(Guid, &B, sizeof(B)) != 0; }

std::vector<uint8_t> Value(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> V(Size);
  for (size_t I = 0; I < Size; I++) V[I] = uint8_t(Seed + 13 * I);
  return V;
}

// A source with what rebuilds meet: superseded values behind continuations, deleted records,
// the same variable live twice (the first one counts), inline GUIDs, wide names, an extended
// header, a record without a usable name.
NvarImage MixedSource() {
  NvarImage Img(0x4000, 96);
  size_t Counter = Img.Add(u"Counter", A, {1});
  for (uint8_t I = 2; I < 9; I++) Img.Append(Counter, {I, I});
  Img.Delete(Img.Add(u"Gone", A, Value(20, 1)));
  Img.Add(u"Twice", B, Value(12, 2));
  Img.Add(u"Plain", C, Value(30, 3), RecordOptions{.GuidInline = true});
  Img.Add(u"Twice", B, Value(12, 4));
  Img.Add(u"Wide\u0400", A, Value(5, 5), RecordOptions{.Form = nvt::NameForm::Wide});
  Img.Add(u"", A, Value(3, 6));
  RecordOptions Auth;
  Auth.ExtraFlags = NVAR_AUTH_WRITE | NVAR_EXT_HEADER | NVAR_RUNTIME;
  Auth.Ext = std::vector<uint8_t>(43, 0);
  Auth.Ext[0] = 0x20;
  Img.Add(u"Signed", C, Value(16, 7), Auth);
  size_t Chain = Img.Add(u"Chain", B, Value(40, 8));
  Img.Append(Chain, Value(44, 9));
  Img.Add(u"Last", A, Value(1, 10));
  // A later copy in the other name form, by slot where the first one is inline.
  Img.Add(u"Plain", C, Value(6, 11), RecordOptions{.Form = nvt::NameForm::Wide});
  return Img;
}

TEST(CopyStoreVariables, GivesTheBytesOfACopyByName) {
  wrig::Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  auto SeedTwice = [](VariableStore& D) {
    ASSERT_EQ(WriteRecord(u"Twice", &B, 3, 2, "\x77\x77", &D, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  };
  struct Case {
    const char* What;
    KeepFilter Filter;
    std::function<void(VariableStore&)> Seed;
  };
  const std::vector<Case> Cases = {
      {"into an empty store", nullptr, nullptr},
      {"filtered", NotGuidB, nullptr},
      {"into a store that holds one of them already", nullptr, SeedTwice},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    NvarImage Img = MixedSource();
    VariableStore Source = Img.Store();
    Copied Want = ByName(Source, K.Filter, K.Seed);
    Copied Got = ByStore(Source, K.Filter, K.Seed);
    ASSERT_EQ(Want.Status, EFI_SUCCESS);
    EXPECT_EQ(Got.Status, Want.Status);
    EXPECT_EQ(Got.RecordEnd, Want.RecordEnd);
    EXPECT_EQ(Got.GuidCount, Want.GuidCount);
    EXPECT_TRUE(Got.Bytes == Want.Bytes);
    EXPECT_EQ(ScratchBusyMask(), 0);
  }
}

// An extended header of Size bytes (its last two become its size): ExtAttributes first, then a
// stamp and a key digest that tell the variables apart.
RecordOptions AuthExt(size_t Size, uint8_t ExtAttributes, uint8_t Seed, uint8_t Flags = NVAR_AUTH_WRITE) {
  RecordOptions O;
  O.ExtraFlags = Flags;
  O.Ext = Value(Size, Seed);
  O.Ext[0] = ExtAttributes;
  return O;
}

// Sets the last value byte of the record at At so that its checksum holds.
void FixChecksum(NvarImage& Img, size_t At, size_t ExtSize) {
  const uint8_t* R = Img.Data() + At;
  const size_t Size = R[4] | R[5] << 8;
  uint8_t Sum = uint8_t(R[4] + R[5] + R[9]);
  for (size_t I = NVAR_HEADER_SIZE; I < Size; I++) Sum = uint8_t(Sum + R[I]);
  const size_t Byte = At + Size - ExtSize - 1;
  Img.Put8(Byte, uint8_t(Img.Data()[Byte] - Sum));
}

// Authenticated variables in every shape a record can give them, each after a plain variable
// under the same GUID, so that the copy knows its destination slot already.
NvarImage AuthenticatedSource() {
  NvarImage Img(0x4000, 96);
  Img.Add(u"Lead", A, {1});
  size_t Time =
      Img.Add(u"Time", A, Value(16, 2), AuthExt(43, NVAR_EXT_TIME_AUTH, 0x30, NVAR_AUTH_WRITE | NVAR_RUNTIME));
  Img.Append(Time, Value(18, 3), AuthExt(11, 0, 0x40));
  Img.Append(Time, Value(20, 4), AuthExt(11, 0, 0x50));
  Img.Add(u"Counter", A, Value(8, 5), AuthExt(43, NVAR_EXT_COUNTER_AUTH, 0x60));
  Img.Add(u"BothKinds", A, Value(4, 6), AuthExt(43, NVAR_EXT_TIME_AUTH | NVAR_EXT_COUNTER_AUTH, 0x70));
  Img.Add(u"LargeExt", A, Value(9, 7), AuthExt(60, NVAR_EXT_TIME_AUTH, 0x80));
  Img.Add(u"StampOnly", A, Value(7, 8), AuthExt(11, NVAR_EXT_TIME_AUTH, 0x90));
  Img.Add(u"KindOnly", A, Value(7, 9), AuthExt(3, NVAR_EXT_TIME_AUTH, 0xA0));
  Img.Add(u"NoExt", A, Value(5, 10), RecordOptions{.ExtraFlags = NVAR_AUTH_WRITE});
  Img.Add(u"ExtNoAuth", A, Value(5, 11), AuthExt(43, NVAR_EXT_TIME_AUTH, 0xB0, 0));
  size_t Checked = Img.Add(u"Checked", A, Value(6, 12), AuthExt(43, NVAR_EXT_CHECKSUM | NVAR_EXT_TIME_AUTH, 0xC0));
  FixChecksum(Img, Checked, 43);
  size_t Unstamped = Img.Add(u"Unstamped", A, Value(6, 13), AuthExt(43, NVAR_EXT_TIME_AUTH, 0xD0));
  Img.Append(Unstamped, Value(3, 14));
  Img.Add(u"Flags", A, Value(3, 15), RecordOptions{.ExtraFlags = NVAR_RUNTIME | NVAR_HW_ERROR_RECORD});
  Img.Add(u"Empty", A, {});
  size_t Emptied = Img.Add(u"Emptied", A, Value(5, 16));
  Img.Append(Emptied, {});  // a continuation too short to be a record: the value stays
  Img.Add(u"Latin", A, Value(4, 17), RecordOptions{.Form = nvt::NameForm::Wide});
  return Img;
}

// A variable whose value (in a continuation, or in the record with a short extended header)
// makes the composed record Total bytes long, after a variable under the same GUID unless New.
NvarImage LargeSource(uint32_t Total, bool Auth, bool New) {
  NvarImage Img(0x30000, 96);
  if (!New) Img.Add(u"Lead", B, {1});
  const size_t Head = NVAR_NAME_OFFSET_INDEX + 4;  // "Big" and its terminator
  if (Auth) {
    Img.Add(u"Big", B, Value(Total - Head - NVAR_EXT_SIZE_TIME_FIRST, 2), AuthExt(11, NVAR_EXT_TIME_AUTH, 3));
  } else {
    Img.Append(Img.Add(u"Big", B, {4}), Value(Total - Head, 5));
  }
  Img.Add(u"After", B, {6});
  return Img;
}

// Every GUID slot in use: each of 256 GUIDs names two variables.
NvarImage AllSlotsSource() {
  NvarImage Img(0x8000, 96);
  for (uint32_t Pass = 0; Pass < 2; Pass++) {
    for (uint32_t G = 0; G < GUID_STORE_SLOTS; G++) {
      Img.Add(Pass ? u"Q" : u"P", nvt::MakeGuid(100 + G), {uint8_t(G + Pass)});
    }
  }
  return Img;
}

// Seeds the destination with one deleted record under Guid: a slot taken and DataSize + 18
// bytes used, with no live variable.
std::function<void(VariableStore&)> DeletedSeed(const EFI_GUID& Guid, size_t DataSize) {
  return [Guid, DataSize](VariableStore& D) {
    UINT8* At = D.RecordEnd;
    const std::vector<uint8_t> Data = Value(DataSize, 0x21);
    ASSERT_EQ(WriteRecord(u"Filler", &Guid, 3, Data.size(), Data.data(), &D, nullptr, nullptr, nullptr, 0),
              EFI_SUCCESS);
    ASSERT_EQ(InvalidateRecord(&D, At), EFI_SUCCESS);
  };
}

// The records a rebuild composes from a slot it has met already are composed without planning;
// whatever the record, the bytes and the answer must be those of the copy by name.
TEST(CopyStoreVariables, GivesTheBytesOfACopyByNameAtTheEdges) {
  wrig::Rig R(wrig::Geometry{.StoreSize = 0x30000});
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  struct Case {
    std::string What;
    std::function<NvarImage()> Source;
    std::function<void(VariableStore&)> Seed;
    EFI_STATUS Status;
    bool OrFull = false;  // or refused for room, as the sweep below has it
  };
  std::vector<Case> Cases = {
      {"authenticated and flagged variables", AuthenticatedSource, nullptr, EFI_SUCCESS},
      {"the largest record", [] { return LargeSource(0xFFFE, false, false); }, nullptr, EFI_SUCCESS},
      {"a record of the erased size", [] { return LargeSource(0xFFFF, false, false); }, nullptr, EFI_OUT_OF_RESOURCES},
      {"a record past the largest", [] { return LargeSource(0x10000, false, false); }, nullptr, EFI_OUT_OF_RESOURCES},
      {"the largest authenticated record", [] { return LargeSource(0xFFFE, true, false); }, nullptr, EFI_SUCCESS},
      {"an authenticated record that grows too large", [] { return LargeSource(0xFFFF, true, false); }, nullptr,
       EFI_OUT_OF_RESOURCES},
      {"the largest record under a GUID without a slot", [] { return LargeSource(0xFFFE, false, true); }, nullptr,
       EFI_OUT_OF_RESOURCES},
      {"all slots", AllSlotsSource, nullptr, EFI_SUCCESS},
      {"all slots and one more", AllSlotsSource, DeletedSeed(nvt::MakeGuid(99), 4), EFI_SUCCESS},
      {"all slots, one of them seeded", AllSlotsSource, DeletedSeed(nvt::MakeGuid(107), 4), EFI_SUCCESS},
  };
  // A destination that runs out: byte by byte, the room left for three small variables goes
  // from enough for all to too little for the first.
  auto Small = [] {
    NvarImage Img(0x4000, 96);
    Img.Add(u"Lead", B, Value(4, 1));
    Img.Add(u"Next", B, Value(30, 2));
    Img.Add(u"Last", B, Value(30, 3));
    return Img;
  };
  for (size_t Filler = 16060; Filler <= 16200; Filler++) {
    Cases.push_back({"a destination with room for less, filler " + std::to_string(Filler), Small,
                     DeletedSeed(C, Filler), EFI_SUCCESS, true});
  }
  bool Fitted = false, Refused = false;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    NvarImage Img = K.Source();
    VariableStore Source = Img.Store();
    Copied Want = ByName(Source, nullptr, K.Seed);
    Copied Got = ByStore(Source, nullptr, K.Seed);
    if (K.OrFull && Want.Status != K.Status) {
      EXPECT_EQ(Want.Status, EFI_OUT_OF_RESOURCES);
      Refused = true;
    } else {
      EXPECT_EQ(Want.Status, K.Status);
      Fitted |= K.OrFull;
    }
    EXPECT_EQ(Got.Status, Want.Status);
    EXPECT_EQ(Got.RecordEnd, Want.RecordEnd);
    EXPECT_EQ(Got.GuidCount, Want.GuidCount);
    EXPECT_TRUE(Got.Bytes == Want.Bytes);
    EXPECT_EQ(ScratchBusyMask(), 0);
  }
  EXPECT_TRUE(Fitted && Refused);  // the sweep crosses the point where the destination is full
}

// A rebuild for a write leaves the written variable out of the copy: the result must be the
// copy by name of the store in which that variable and its later copies were deleted.
TEST(CompactStoreWithout, GivesTheBytesOfTheStoreWithTheVariableDeleted) {
  wrig::Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  struct Case {
    const char16_t* Name;
    EFI_GUID Guid;
  };
  const Case Cases[] = {{u"Counter", A}, {u"Twice", B}, {u"Plain", C}, {u"Signed", C}, {u"Last", A}};
  for (const Case& K : Cases) {
    SCOPED_TRACE(std::string(K.Name, K.Name + std::char_traits<char16_t>::length(K.Name)));
    NvarImage Img = MixedSource();
    VariableStore Source = Img.Store();
    UINT8* First = FindInStore(reinterpret_cast<const CHAR16*>(K.Name), &K.Guid, nullptr, &Source);
    ASSERT_NE(First, nullptr);
    NvarImage Deleted = MixedSource();
    for (UINT8* Copy = First; Copy != nullptr; Copy = NextCopyOf(Copy, &Source)) Deleted.Delete(Copy - Source.Base);
    VariableStore Rest = Deleted.Store();
    Copied Want = ByName(Rest, nullptr, nullptr);
    VariableStore Scratch;
    ASSERT_EQ(CompactStoreWithout(&Source, First, &Scratch), EFI_SUCCESS);
    Copied Got = Take(Scratch, EFI_SUCCESS);
    ASSERT_EQ(Want.Status, EFI_SUCCESS);
    EXPECT_EQ(Got.RecordEnd, Want.RecordEnd);
    EXPECT_EQ(Got.GuidCount, Want.GuidCount);
    EXPECT_TRUE(Got.Bytes == Want.Bytes);
    // The source itself is untouched.
    EXPECT_TRUE(std::vector<uint8_t>(Source.Base, Source.Base + Source.Size) == MixedSource().Bytes);
    EXPECT_EQ(ScratchBusyMask(), 0);
  }
}

// A crafted store whose one-byte name needs more UTF-16 room than the store has: a filtered copy
// (the write-back after an erase, a recovery) must not spell it into its name buffer, which is
// one scratch slot of the store's size: it ran on into the next slot. Every other variable is
// still copied.
TEST(CopyStoreVariables, ANameLongerThanTheNameBufferIsNotSpelledOut) {
  wrig::Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const size_t Size = ScratchSlotSize();
  ASSERT_EQ(Size, 0x10000u);
  NvarImage Img(Size, 96);
  Img.Add(u"Before", A, {1});
  const std::u16string Long(0xE000, u'L');  // 112 KiB in UTF-16
  Img.Add(Long.c_str(), A, {2});
  Img.Add(u"After", C, {3});
  VariableStore Source = Img.Store();
  VariableStore D = Destination(Source, nullptr);  // slot 0; the name buffer takes slot 1
  // The table of copied names uses the start of slot 2 (16 KiB here); its second half is idle.
  uint8_t* const Idle = gState.Store.Set.ScratchBase + 2 * Size + Size / 2;
  std::memset(Idle, 0x5A, Size / 2);
  EXPECT_EQ(CopyStoreVariables(&Source, &D, NotGuidB, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(std::all_of(Idle, Idle + Size / 2, [](uint8_t B) { return B == 0x5A; }));
  EXPECT_NE(FindInStore(u"Before", &A, nullptr, &D), nullptr);
  EXPECT_NE(FindInStore(u"After", &C, nullptr, &D), nullptr);
  EXPECT_EQ(FindInStore(reinterpret_cast<const CHAR16*>(Long.c_str()), &A, nullptr, &D), nullptr);
  ReleaseScratch(D.Base);
  EXPECT_EQ(ScratchBusyMask(), 0);
}

TEST(CopyStoreVariables, MoreVariablesThanTheQuickPathHoldsStillCopyExactly) {
  wrig::Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  // 700 small variables in 16 KiB, some twice: more than the table of copied names takes.
  NvarImage Img(0x4000, 96);
  for (int I = 0; I < 700; I++) {
    char16_t Name[8] = {u'V', char16_t(u'0' + I / 100), char16_t(u'0' + I / 10 % 10), char16_t(u'0' + I % 10), 0};
    Img.Add(Name, I % 3 == 0 ? A : C, {uint8_t(I)});
    if (I % 97 == 5) Img.Add(Name, I % 3 == 0 ? A : C, {uint8_t(I + 1)});
  }
  VariableStore Source = Img.Store();
  Copied Want = ByName(Source, nullptr, nullptr);
  Copied Got = ByStore(Source, nullptr, nullptr);
  ASSERT_EQ(Want.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.RecordEnd, Want.RecordEnd);
  EXPECT_TRUE(Got.Bytes == Want.Bytes);
  EXPECT_EQ(ScratchBusyMask(), 0);
}

// The variable an expected copy leaves out.
std::u16string gLeftOut;
EFI_GUID gLeftOutGuid;
bool NotLeftOut(const VOID*, const CHAR16* Name, const EFI_GUID* Guid) {
  return !(std::u16string(reinterpret_cast<const char16_t*>(Name)) == gLeftOut &&
           std::memcmp(Guid, &gLeftOutGuid, sizeof(EFI_GUID)) == 0);
}

// Over the driver's own store the index names each variable's first copy, and the walk asks its
// table of copies only about a record the index does not name (a later copy, a variable without
// a node), filling the table from the start then. Whatever the mix, the compaction must give the
// bytes of a copy by name.
TEST(CompactStore, OverTheDriversStoreGivesTheBytesOfACopyByName) {
  constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  struct Case {
    const char* What;
    uint32_t FixedPool;        // 0: the index grows
    std::vector<int> Copies;   // variables planted a second time, in this order
    int LeftOut;               // the variable CompactStoreWithout leaves out, or -1
  };
  const Case Cases[] = {
      {"no damage", 0, {}, -1},
      {"a later copy of a variable in the middle", 0, {7}, -1},
      {"a later copy of the first variable", 0, {0}, -1},
      {"later copies, one of them of the variable left out", 0, {3, 11}, 11},
      {"the variable left out without copies", 0, {3}, 5},
      {"a fixed pool too small for every variable", 8 * sizeof(IndexNode), {14}, -1},
  };
  auto NameOf = [](int I) {
    return std::u16string(u"Keep") + char16_t(u'0' + I / 10) + char16_t(u'0' + I % 10);
  };
  auto GuidOf = [](int I) { return I % 3 ? A : B; };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    wrig::Rig R({0x3000, true, 0, false, false, true, K.FixedPool});
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    for (int I = 0; I < 24; I++) ASSERT_EQ(R.Set(NameOf(I), GuidOf(I), kNv, wrig::Pattern(12, I)), EFI_SUCCESS);
    for (int N = 0; N < 3; N++) ASSERT_EQ(R.Set(NameOf(5), GuidOf(5), kNv, wrig::Pattern(20, N)), EFI_SUCCESS);
    for (int I : K.Copies) {
      R.PlantRecord(NameOf(I), GuidOf(I), wrig::Pattern(9, 100 + I));
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    }
    VariableStore* Source = R.Nv();
    VariableStore Outside = *Source;  // a copy the index knows nothing of: every answer walks
    const std::vector<uint8_t> Image(Source->Base, Source->Base + Source->Size);
    VariableStore Scratch;
    Copied Want;
    if (K.LeftOut >= 0) {
      gLeftOut = NameOf(K.LeftOut);
      gLeftOutGuid = GuidOf(K.LeftOut);
      Want = ByName(Outside, NotLeftOut, nullptr);
      UINT8* First = FindInStore(reinterpret_cast<const CHAR16*>(gLeftOut.c_str()), &gLeftOutGuid, nullptr, Source);
      ASSERT_NE(First, nullptr);
      ASSERT_EQ(CompactStoreWithout(Source, First, &Scratch), EFI_SUCCESS);
      IndexDropMarks();
    } else {
      Want = ByName(Outside, nullptr, nullptr);
      ASSERT_EQ(CompactStore(Source, nullptr, nullptr, &Scratch, nullptr), EFI_SUCCESS);
    }
    Copied Got = Take(Scratch, EFI_SUCCESS);
    ASSERT_EQ(Want.Status, EFI_SUCCESS);
    EXPECT_EQ(Got.RecordEnd, Want.RecordEnd);
    EXPECT_EQ(Got.GuidCount, Want.GuidCount);
    EXPECT_TRUE(Got.Bytes == Want.Bytes);
    EXPECT_TRUE(std::vector<uint8_t>(Source->Base, Source->Base + Source->Size) == Image);
    EXPECT_EQ(ScratchBusyMask(), 0);
  }
}

}  // namespace
