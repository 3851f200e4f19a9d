// The early-phase import through the real boot: early-write HOBs become "OruPeiVarStr", the
// variable-store HOB's added variables are written, and hostile HOBs are read only inside
// themselves (the HOB list ends right after the hostile HOB, so ASan sees any read past it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "startup/import_rig.h"
#include "startup/early_import.h"

namespace {

using hobbuild::EarlyWriteEntry;
using hobbuild::StoreOptions;
using hobbuild::StoreVariable;
using irig::Bytes;
using irig::Guid;
using irig::Rig;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Out;
  for (const auto& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}
std::vector<uint8_t> Count(uint16_t N) { return {(uint8_t)N, (uint8_t)(N >> 8)}; }

std::vector<uint8_t> OruValue(Rig& R, uint32_t* Attributes = nullptr) {
  std::vector<uint8_t> V;
  EXPECT_EQ(R.Get(OruPeiVarStrName, OruPeiVarStrGuid, &V, Attributes), EFI_SUCCESS);
  return V;
}

// ---------------------------------------------------------------------------------------------
// Early writes

TEST(EarlyWrites, EntriesAreCopiedVerbatimInHobOrderFirstDuplicateWins) {
  Rig R;
  const auto A = EarlyWriteEntry(Guid(1), u"Alpha", {1, 2, 3});
  const auto B = EarlyWriteEntry(Guid(2), u"Beta");
  const auto CaseDiffers = EarlyWriteEntry(Guid(1), u"alpha", {9});
  const auto GuidDiffers = EarlyWriteEntry(Guid(2), u"Alpha", {8, 8});
  const auto Duplicate = EarlyWriteEntry(Guid(1), u"Alpha", {7, 7, 7, 7});
  const auto Prefix = EarlyWriteEntry(Guid(2), u"Bet", {6});
  for (const auto& E : {A, B, CaseDiffers, Duplicate, GuidDiffers, Prefix}) R.Hob(EarlyWriteHobGuid, E);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(OruValue(R, &Attributes), Concat({Count(5), A, B, CaseDiffers, GuidDiffers, Prefix}));
  EXPECT_EQ(Attributes, ORU_PEI_VAR_STR_ATTRIBUTES);
  // The collection buffer came from boot-services pool and went back.
  EXPECT_TRUE(R.P->BootPool().empty());
}

TEST(EarlyWrites, ANewBootReplacesTheValueAndNoHobKeepsIt) {
  Rig R;
  const auto First = EarlyWriteEntry(Guid(1), u"One", {1});
  R.Hob(EarlyWriteHobGuid, First);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(OruValue(R), Concat({Count(1), First}));

  const auto Second = EarlyWriteEntry(Guid(3), u"Two", {2, 2});
  R.Opt.ExtraGuidHobs.clear();
  R.Hob(EarlyWriteHobGuid, Second);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(OruValue(R), Concat({Count(1), Second}));

  R.Opt.ExtraGuidHobs.clear();
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(OruValue(R), Concat({Count(1), Second}));
}

// Entries filling the value to exactly 49,152 bytes are written; one byte more writes nothing
// at all and leaves the earlier value.
TEST(EarlyWrites, AllOrNothingAtTheSizeLimit) {
  for (size_t Total : {size_t{49152}, size_t{49153}}) {
    SCOPED_TRACE(Total);
    Rig R;
    R.Opt.StoreSize = 0x20000;
    const auto Earlier = EarlyWriteEntry(Guid(9), u"Earlier");
    R.Hob(EarlyWriteHobGuid, Earlier);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);

    const auto Small = EarlyWriteEntry(Guid(1), u"Small", irig::Pattern(100, 1));
    const size_t BigLength = Total - 2 - Small.size();
    const auto Big = EarlyWriteEntry(Guid(2), u"Big", irig::Pattern(BigLength - 18 - 8, 2));
    ASSERT_EQ(Big.size(), BigLength);
    R.Opt.ExtraGuidHobs.clear();
    R.Hob(EarlyWriteHobGuid, Small);
    R.Hob(EarlyWriteHobGuid, Big);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    if (Total == 49152) {
      EXPECT_EQ(OruValue(R), Concat({Count(2), Small, Big}));
    } else {
      EXPECT_EQ(OruValue(R), Concat({Count(1), Earlier}));
    }
    EXPECT_TRUE(R.P->BootPool().empty());
  }
}

// Malformed entries are not early writes: each is skipped, the good one beside it is kept.
TEST(EarlyWrites, MalformedEntriesAreSkipped) {
  const auto Good = EarlyWriteEntry(Guid(1), u"Good", {1});
  struct Case {
    const char* What;
    std::vector<uint8_t> Data;
  };
  std::vector<uint8_t> Short(10, 0x41);
  const Case Cases[] = {
      {"shorter than the fixed part", Short},
      {"length far past the HOB", EarlyWriteEntry(Guid(2), u"Far", {}, 0xFFFF)},
      {"length a little past the HOB", EarlyWriteEntry(Guid(2), u"Near", {5, 5, 5}, 8 + 3 + 64)},
      {"name not terminated in the length", EarlyWriteEntry(Guid(2), u"ABCD", {}, 6)},
      {"odd length cutting the terminator", EarlyWriteEntry(Guid(2), u"A", {}, 3)},
      {"length 1", EarlyWriteEntry(Guid(2), u"A", {}, 1)},
      {"length 0", EarlyWriteEntry(Guid(2), u"A", {}, 0)},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R;
    R.Hob(EarlyWriteHobGuid, Good);
    R.Hob(EarlyWriteHobGuid, C.Data);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    EXPECT_EQ(OruValue(R), Concat({Count(1), Good}));
  }
}

// The HOB's own length bounds the entry to the byte: an entry one byte longer than its HOB data
// would take the first byte of the end HOB.
TEST(EarlyWrites, TheHobLengthBoundsTheEntryExactly) {
  for (uint16_t Length : {uint16_t{6}, uint16_t{7}}) {
    SCOPED_TRACE(Length);
    Rig R;
    std::vector<uint8_t> Entry = EarlyWriteEntry(Guid(4), u"AB", {}, Length);
    ASSERT_EQ(Entry.size(), 24u);  // 24 + 24 bytes: the HOB needs no padding
    R.Hob(EarlyWriteHobGuid, Entry);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    if (Length == 6) {
      EXPECT_EQ(OruValue(R), Concat({Count(1), Entry}));
    } else {
      EXPECT_FALSE(R.Has(OruPeiVarStrName, OruPeiVarStrGuid));
    }
  }
}

// A HOB of an odd length, ending the list: the entry may use its bytes and no more (the end HOB
// follows unaligned).
TEST(EarlyWrites, AnOddHobLengthBoundsTheEntry) {
  for (uint16_t DataLength : {uint16_t{19}, uint16_t{20}}) {
    SCOPED_TRACE(DataLength);
    Rig R;
    std::vector<uint8_t> Entry = EarlyWriteEntry(Guid(4), u"", {});  // L = 2: an entry of 20 bytes
    ASSERT_EQ(Entry.size(), 20u);
    R.EditHobList = [&](std::vector<uint8_t>& List) {
      List.resize(List.size() - sizeof(EFI_HOB_GENERIC_HEADER));
      EFI_HOB_GUID_TYPE H = {{EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(24 + DataLength), 0}, EarlyWriteHobGuid};
      const uint8_t* P = reinterpret_cast<const uint8_t*>(&H);
      List.insert(List.end(), P, P + sizeof(H));
      List.insert(List.end(), Entry.begin(), Entry.begin() + DataLength);
      EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
      P = reinterpret_cast<const uint8_t*>(&End);
      List.insert(List.end(), P, P + sizeof(End));
    };
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    if (DataLength == 20) {
      EXPECT_EQ(OruValue(R), Concat({Count(1), Entry}));
    } else {
      EXPECT_FALSE(R.Has(OruPeiVarStrName, OruPeiVarStrGuid));
    }
  }
}

TEST(EarlyWrites, OnlyMalformedHobsWriteNothing) {
  Rig R;
  R.Hob(EarlyWriteHobGuid, EarlyWriteEntry(Guid(2), u"Far", {}, 0xFFFF));
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(R.Has(OruPeiVarStrName, OruPeiVarStrGuid));
  EXPECT_TRUE(R.P->BootPool().empty());
}

// ---------------------------------------------------------------------------------------------
// Variable-store HOB

StoreVariable Var(const std::u16string& Name, uint32_t N, std::vector<uint8_t> Data, uint32_t Attributes = 0x7,
                  uint8_t State = HOB_VARIABLE_ADDED) {
  StoreVariable V;
  V.Name = Name;
  V.Guid = Guid(N);
  V.Data = std::move(Data);
  V.Attributes = Attributes;
  V.State = State;
  return V;
}

void ExpectVariable(Rig& R, const StoreVariable& V) {
  std::vector<uint8_t> Data;
  uint32_t Attributes = 0;
  ASSERT_EQ(R.Get(V.Name, V.Guid, &Data, &Attributes), EFI_SUCCESS) << std::string(V.Name.begin(), V.Name.end());
  EXPECT_EQ(Data, V.Data);
  EXPECT_EQ(Attributes, V.Attributes);
}

TEST(VariableStoreImport, AddedVariablesOfBothFormsLand) {
  for (bool Authenticated : {false, true}) {
    SCOPED_TRACE(Authenticated);
    Rig R;
    const auto A = Var(u"ImportedA", 1, Bytes("first value"));
    const auto Deleted = Var(u"Deleted", 2, Bytes("old"), 0x7, 0x3C);
    const auto InDeletion = Var(u"InDeletion", 3, Bytes("older"), 0x7, 0x3E);
    const auto B = Var(u"ImportedB", 4, irig::Pattern(301, 4), 0x3);
    const auto Empty = Var(u"EmptyData", 5, {});
    StoreOptions O;
    O.Authenticated = Authenticated;
    O.Tail = 64;
    R.Hob(hobbuild::StoreHobGuid(Authenticated), hobbuild::VariableStore({A, Deleted, InDeletion, B, Empty}, O));
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ExpectVariable(R, A);
    ExpectVariable(R, B);
    EXPECT_FALSE(R.Has(Deleted.Name, Deleted.Guid));
    EXPECT_FALSE(R.Has(InDeletion.Name, InDeletion.Guid));
    // No data: a deletion of nothing.
    EXPECT_FALSE(R.Has(Empty.Name, Empty.Guid));
    EXPECT_EQ(gState.Startup.VariableStoreHob, nullptr);
  }
}

TEST(VariableStoreImport, TheAuthenticatedFormWinsOverThePlainOne) {
  Rig R;
  const auto Plain = Var(u"FromPlain", 1, Bytes("p"));
  const auto Auth = Var(u"FromAuth", 2, Bytes("a"));
  R.Hob(VariableStoreHobGuid, hobbuild::VariableStore({Plain}));
  StoreOptions O;
  O.Authenticated = true;
  R.Hob(AuthVariableStoreHobGuid, hobbuild::VariableStore({Auth}, O));
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ExpectVariable(R, Auth);
  EXPECT_FALSE(R.Has(Plain.Name, Plain.Guid));
}

TEST(VariableStoreImport, OnlyAFormattedHealthyStoreIsImported) {
  const auto A = Var(u"Imported", 1, Bytes("x"));
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
  };
  const Case Cases[] = {
      {"erased header", [](std::vector<uint8_t>& S) { std::fill(S.begin(), S.begin() + 28, 0xFF); }},
      {"not formatted", [](std::vector<uint8_t>& S) { S[20] = 0x00; }},
      {"not healthy", [](std::vector<uint8_t>& S) { S[21] = 0xFF; }},
      {"unknown signature", [](std::vector<uint8_t>& S) { S[3] ^= 1; }},
      {"shorter than its header", [](std::vector<uint8_t>& S) { S.resize(20); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R;
    auto Store = hobbuild::VariableStore({A});
    C.Damage(Store);
    R.Hob(VariableStoreHobGuid, Store);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    EXPECT_FALSE(R.Has(A.Name, A.Guid));
  }
}

TEST(VariableStoreImport, UnfinishedHeadersAreSteppedOverWithoutData) {
  for (int Which = 0; Which < 4; Which++) {
    SCOPED_TRACE(Which);
    Rig R;
    StoreVariable Unfinished = Var(u"", 7, {});
    Unfinished.RawName = std::vector<uint8_t>{};
    if (Which == 0) Unfinished.State = 0xFF;
    if (Which == 1) Unfinished.NameSize = 0xFFFFFFFF;
    if (Which == 2) Unfinished.DataSize = 0xFFFFFFFF;
    if (Which == 3) Unfinished.Attributes = 0xFFFFFFFF;
    const auto After = Var(u"AfterUnfinished", 8, Bytes("after"));
    R.Hob(VariableStoreHobGuid, hobbuild::VariableStore({Unfinished, After}));
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ExpectVariable(R, After);
  }
}

// One hostile variable between two good ones, in a HOB that ends the list. Either the walk steps
// over it and the next one lands, or it cannot be trusted further and stops; the hostile one
// never lands and nothing outside the HOB is read.
TEST(VariableStoreImport, HostileHeadersStayInsideTheHob) {
  const auto Before = Var(u"Before", 1, Bytes("before"));
  const auto After = Var(u"After", 2, Bytes("after"));
  struct Case {
    const char* What;
    std::function<void(StoreVariable&)> Make;
    bool AfterLands;
  };
  auto Named = [](std::vector<uint8_t> Raw) { return [Raw](StoreVariable& V) { V.RawName = Raw; }; };
  const Case Cases[] = {
      {"odd name size", Named({'O', 0, 'd', 0, 0}), true},
      {"name without terminator", Named({'N', 0, 'o', 0}), true},
      {"empty name", Named({}), true},
      {"name of one null byte pair only", Named({0, 0}), true},
      {"name with an inner null", Named({'A', 0, 0, 0, 'B', 0, 0, 0}), true},
      {"data size past the store", [](StoreVariable& V) { V.DataSize = 0xFFFFFFFE; }, false},
      {"sizes whose 32-bit sum wraps", [](StoreVariable& V) {
         V.NameSize = 0xFFFFFFF0;
         V.DataSize = 0x20;
       }, false},
      {"name size past the store", [](StoreVariable& V) { V.NameSize = 0x100000; }, false},
  };
  for (bool Authenticated : {false, true}) {
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(C.What) + (Authenticated ? ", authenticated" : ", plain"));
      Rig R;
      StoreVariable Hostile = Var(u"Hostile", 3, Bytes("hostile data"));
      C.Make(Hostile);
      StoreOptions O;
      O.Authenticated = Authenticated;
      R.Hob(hobbuild::StoreHobGuid(Authenticated), hobbuild::VariableStore({Before, Hostile, After}, O));
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      ExpectVariable(R, Before);
      EXPECT_FALSE(R.Has(Hostile.Name, Hostile.Guid));
      EXPECT_EQ(R.Has(After.Name, After.Guid), C.AfterLands);
    }
  }
}

// The store's size field lies in both directions; the HOB's own length wins.
TEST(VariableStoreImport, TheStoreSizeIsBoundedByTheHob) {
  const auto First = Var(u"First", 1, Bytes("one"));
  const auto Second = Var(u"Second", 2, Bytes("two"));
  {
    // Claims 4 GiB; the last variable's data claims 4 KiB of which 3 bytes are there.
    Rig R;
    StoreVariable Cut = Var(u"Cut", 3, Bytes("abc"));
    Cut.DataSize = 4096;
    StoreOptions O;
    O.Size = 0xFFFFFFFF;
    R.Hob(VariableStoreHobGuid, hobbuild::VariableStore({First, Second, Cut}, O));
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ExpectVariable(R, First);
    ExpectVariable(R, Second);
    EXPECT_FALSE(R.Has(Cut.Name, Cut.Guid));
  }
  // Claims only the header and the first variable, or ends inside the second one's header.
  for (uint32_t Into : {0u, 12u}) {
    SCOPED_TRACE(Into);
    Rig R;
    const auto OnlyFirst = hobbuild::VariableStore({First});
    StoreOptions O;
    O.Size = (uint32_t)OnlyFirst.size() + Into;
    R.Hob(VariableStoreHobGuid, hobbuild::VariableStore({First, Second}, O));
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ExpectVariable(R, First);
    EXPECT_FALSE(R.Has(Second.Name, Second.Guid));
  }
}

TEST(VariableStoreImport, ARefusedWriteSkipsThatVariableOnly) {
  Rig R;
  const auto Before = Var(u"Before", 1, Bytes("b"));
  const auto RuntimeOnly = Var(u"RuntimeOnly", 2, Bytes("r"), EFI_VARIABLE_RUNTIME_ACCESS);
  const auto After = Var(u"After", 3, Bytes("a"));
  R.Hob(VariableStoreHobGuid, hobbuild::VariableStore({Before, RuntimeOnly, After}));
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ExpectVariable(R, Before);
  ExpectVariable(R, After);
  EXPECT_FALSE(R.Has(RuntimeOnly.Name, RuntimeOnly.Guid));
}

TEST(VariableStoreImport, WithoutAHobNothingIsFoundAndAStoreIsFoundOnce) {
  {
    Rig R;
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    EXPECT_EQ(FindVariableStoreHob(), nullptr);
    EXPECT_EQ(ImportVariableStoreHob(), EFI_NOT_FOUND);
  }
  Rig S;
  const auto A = Var(u"Imported", 1, Bytes("x"));
  S.Hob(VariableStoreHobGuid, hobbuild::VariableStore({A}));
  ASSERT_EQ(S.Boot(), EFI_SUCCESS);
  // Start-up imported and forgot the HOB; an explicit run finds it again and rewrites the same value.
  VOID* Hob = FindVariableStoreHob();
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(FindVariableStoreHob(), Hob);
  EXPECT_EQ(ImportVariableStoreHob(), EFI_SUCCESS);
  EXPECT_EQ(gState.Startup.VariableStoreHob, nullptr);
  ExpectVariable(S, A);
}

}  // namespace

namespace {

// Seeded random damage to a variable-store HOB and an early-write HOB that end the list: every
// boot succeeds, and whatever lands was in the HOB (ASan watches the reads).
TEST(ImportRobustness, RandomlyDamagedHobsBootAndStayInside) {
  const bool Long = std::getenv("VARSMM_EXHAUSTIVE") != nullptr;
  const int Rounds = Long ? 2000 : 60;
  std::vector<StoreVariable> Vars;
  for (uint32_t I = 0; I < 6; I++) {
    std::u16string Name = u"Var";
    Name += (char16_t)(u'A' + I);
    Vars.push_back(Var(Name, 20 + I, irig::Pattern(5 + 13 * I, I)));
  }
  for (int Round = 0; Round < Rounds; Round++) {
    SCOPED_TRACE(Round);
    std::mt19937 Rng(Round);
    StoreOptions O;
    O.Authenticated = (Round & 1) != 0;
    std::vector<uint8_t> Store = hobbuild::VariableStore(Vars, O);
    std::vector<uint8_t> Early = EarlyWriteEntry(Guid(1), u"Early", irig::Pattern(40, Round));
    // Overwrite a few bytes, often in length fields, and sometimes cut the tail.
    const int Hits = 1 + Rng() % 6;
    for (int H = 0; H < Hits; H++) {
      std::vector<uint8_t>& Target = (Rng() % 4 == 0) ? Early : Store;
      const size_t At = Rng() % Target.size();
      const uint8_t Values[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, (uint8_t)Rng()};
      Target[At] = Values[Rng() % sizeof(Values)];
    }
    if (Rng() % 3 == 0) Store.resize(28 + Rng() % (Store.size() - 27));
    if (Rng() % 5 == 0) Early.resize(Rng() % (Early.size() + 1));
    Rig R;
    R.Opt.SmramSize = 4u << 20;
    R.Hob(EarlyWriteHobGuid, Early);
    R.Hob(hobbuild::StoreHobGuid(O.Authenticated), Store);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    // The HOB's own bytes: the store and the padding to its 8-byte length.
    std::vector<uint8_t> HobBytes = Store;
    HobBytes.resize(((24 + Store.size() + 7) & ~size_t{7}) - 24, 0);
    for (const auto& V : Vars) {
      std::vector<uint8_t> Data;
      if (R.Get(V.Name, V.Guid, &Data) != EFI_SUCCESS || Data.empty()) continue;
      // A landed value is a run of the HOB's bytes.
      EXPECT_NE(std::search(HobBytes.begin(), HobBytes.end(), Data.begin(), Data.end()), HobBytes.end());
    }
    std::vector<uint8_t> Oru;
    if (R.Get(OruPeiVarStrName, OruPeiVarStrGuid, &Oru) == EFI_SUCCESS) {
      ASSERT_GE(Oru.size(), 2u);
      std::vector<uint8_t> EarlyHob = Early;
      EarlyHob.resize(((24 + Early.size() + 7) & ~size_t{7}) - 24, 0);
      ASSERT_LE(Oru.size() - 2, EarlyHob.size());
      EXPECT_EQ(std::vector<uint8_t>(Oru.begin() + 2, Oru.end()),
                std::vector<uint8_t>(EarlyHob.begin(), EarlyHob.begin() + (Oru.size() - 2)));
    }
  }
}

}  // namespace

namespace {

// A firmware-sized store (as in OVMF_VARS.fd, far beyond what a HOB can carry) behind a volume
// header: the extracted HOB data ends with its last variable, and the import takes them all.
TEST(VariableStoreImport, AStoreFromAFirmwareFileFitsAHob) {
  for (bool Authenticated : {true, false}) {
    SCOPED_TRACE(Authenticated);
    const auto A = Var(u"FromFileA", 1, Bytes("a"));
    const auto B = Var(u"FromFileB", 2, irig::Pattern(1000, 2));
    StoreOptions O;
    O.Authenticated = Authenticated;
    O.Tail = 0x3E000;
    std::vector<uint8_t> File(72, 0);
    std::memcpy(File.data() + 40, "_FVH", 4);
    File[48] = 72;
    const auto Store = hobbuild::VariableStore({A, B}, O);
    File.insert(File.end(), Store.begin(), Store.end());
    EFI_GUID HobGuid;
    std::vector<uint8_t> Data;
    ASSERT_TRUE(hobbuild::VariableStoreHobFromFile(File, &HobGuid, &Data));
    EXPECT_EQ(std::memcmp(&HobGuid, &hobbuild::StoreHobGuid(Authenticated), 16), 0);
    // The store without its erased tail, less at most the alignment after the last variable.
    const size_t Used = hobbuild::VariableStore({A, B}, StoreOptions{Authenticated}).size();
    ASSERT_LE(Data.size(), Used);
    EXPECT_LT(Used - Data.size(), 4u);
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Store.begin()));
    Rig R;
    R.Hob(HobGuid, Data);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ExpectVariable(R, A);
    ExpectVariable(R, B);
  }
  std::vector<uint8_t> Nothing(4096, 0xFF);
  EFI_GUID G;
  std::vector<uint8_t> D;
  EXPECT_FALSE(hobbuild::VariableStoreHobFromFile(Nothing, &G, &D));
}

}  // namespace
