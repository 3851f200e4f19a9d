// The SetVariable core over a flash-backed store: values, deletions, defaults, rebuilds and
// their attempts, exact flash traffic, and the pipeline around the core.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/guids.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "store/walk.h"
#include "update/defaults.h"
#include "update/rebuild.h"
#include "update/write_rig.h"

using wrig::Bytes;
using wrig::Pattern;
using wrig::Rig;

namespace {

constexpr uint32_t NvBsRt = 7, NvBs = 3, Bs = 2;
const EFI_GUID Vendor = {0xA0A0A0A0, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
// Every variable under this GUID is protected.
const EFI_GUID ProtectedGuid = {0x0EAB05C1, 0x766A, 0x4805, {0xA0, 0x39, 0x30, 0x81, 0xDE, 0x02, 0x10, 0xC7}};
const EFI_GUID Vendor2 = {0xB0B0B0B0, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

std::vector<uint8_t> Get(Rig& R, const std::u16string& Name, const EFI_GUID& Guid = Vendor) {
  std::vector<uint8_t> D;
  EFI_STATUS S = R.Get(Name, Guid, &D);
  if (EFI_ERROR(S)) return {0xEE, 0xEE, 0xEE};
  return D;
}

TEST(ScratchSlots, ThreeSlotsThenNone) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  UINTN Slot = ScratchSlotSize();
  ASSERT_GE(Slot, R.Geo().StoreSize);
  EXPECT_EQ(AcquireScratch(Slot + 1), nullptr);
  VOID* A = AcquireScratch(Slot);
  VOID* B = AcquireScratch(16);
  VOID* C = AcquireScratch(16);
  ASSERT_TRUE(A && B && C);
  EXPECT_EQ(AcquireScratch(16), nullptr);
  EXPECT_EQ(ScratchBusyMask(), 7);
  ReleaseScratch(static_cast<UINT8*>(B) + 1);  // not a slot start: ignored
  EXPECT_EQ(ScratchBusyMask(), 7);
  ReleaseScratch(B);
  EXPECT_EQ(AcquireScratch(16), B);
  ReleaseScratch(A);
  ReleaseScratch(B);
  ReleaseScratch(C);
  EXPECT_EQ(ScratchBusyMask(), 0);
}

TEST(Compaction, HundredUpdatesBecomeOneRecord) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  for (int I = 0; I < 100; I++) ASSERT_EQ(R.Set(u"Counter", Vendor, Bs, {(uint8_t)I, 1, 2}), EFI_SUCCESS);
  VariableStore Scratch;
  ASSERT_EQ(CompactStore(R.Volatile(), nullptr, nullptr, &Scratch, nullptr), EFI_SUCCESS);
  UINT8* First = FirstLiveRecord(&Scratch);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(NextLiveRecord(First, &Scratch), nullptr);
  EXPECT_EQ(Scratch.GuidCount, 1);
  EXPECT_EQ(ScratchBusyMask(), 1);
  ReleaseScratch(Scratch.Base);
  EXPECT_EQ(ScratchBusyMask(), 0);
  EXPECT_EQ(Get(R, u"Counter"), (std::vector<uint8_t>{99, 1, 2}));
}

TEST(SetVariable, DefaultsShowThroughAndComeBackAfterDelete) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
  uint64_t Before = R.Flash().Count.BytesProgrammed;
  // Writing exactly the default writes nothing.
  EXPECT_EQ(R.Set(u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {5, 0}), EFI_SUCCESS);
  EXPECT_EQ(R.Flash().Count.BytesProgrammed, Before);
  EXPECT_EQ(R.Set(u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {9, 0}), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{9, 0}));
  // A volatile write never shadows a default.
  EXPECT_EQ(R.Set(u"PlatformLang", EFI_GLOBAL_VARIABLE, 6, Bytes("fr-FR")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Set(u"Timeout", EFI_GLOBAL_VARIABLE, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
  // Only a value of its own can be deleted.
  EXPECT_EQ(R.Set(u"Timeout", EFI_GLOBAL_VARIABLE, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(R.Set(u"StdDefaults", DefaultsVariableGuid, 0, {}), EFI_WRITE_PROTECTED);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
}

TEST(SetVariable, DeletionRules) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Var", Vendor, NvBs, {1, 2, 3}), EFI_SUCCESS);
  // Attributes 0 with data is a deletion.
  std::u16string Name = u"Var";
  EFI_GUID G = Vendor;
  uint8_t Data[10] = {};
  EXPECT_EQ(SetVariableEntry(Name.data(), &G, 0, 10, Data), EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"Var", Vendor, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(R.Set(u"Var", Vendor, 0, {}), EFI_NOT_FOUND);
  // The boot-service kind must match the store that holds the variable.
  ASSERT_EQ(R.Set(u"Vol", Vendor, 6, {1}), EFI_SUCCESS);
  EXPECT_EQ(R.Set(u"Vol", Vendor, NvBsRt, {2}), EFI_INVALID_PARAMETER);
  gState.Flags.ExitBootServicesFlag = true;
  EXPECT_EQ(R.Set(u"Vol", Vendor, 0, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(R, u"Vol"), (std::vector<uint8_t>{1}));
}

TEST(SetVariable, ExactFlashBytesPerUpdate) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const std::u16string Name = u"Sized";  // 5 characters: a one-byte name of 6 bytes
  for (size_t Size : {1u, 16u, 200u, 1000u}) {
    SCOPED_TRACE(Size);
    R.Set(Name, Vendor, 0, {});
    R.Flash().ResetCounters();
    ASSERT_EQ(R.Set(Name, Vendor, NvBs, Pattern(Size, 1)), EFI_SUCCESS);
    // A new variable: the record (11-byte header with GUID index, name, data), then its
    // signature; the first variable under a GUID also programs that GUID's slot.
    uint64_t NewRecord = 11 + 6 + Size;
    uint64_t Guid = Size == 1 ? 16 : 0;
    EXPECT_EQ(R.Flash().Count.BytesProgrammed, NewRecord + 4 + Guid);
    R.Flash().ResetCounters();
    ASSERT_EQ(R.Set(Name, Vendor, NvBs, Pattern(Size, 2)), EFI_SUCCESS);
    // An update: the data-only record, its signature and the 3-byte link, nothing more.
    EXPECT_EQ(R.Flash().Count.BytesProgrammed, (10 + Size) + 4 + 3);
    EXPECT_EQ(R.Flash().Count.Erases, 0u);
    R.Flash().ResetCounters();
    ASSERT_EQ(R.Set(Name, Vendor, NvBs, Pattern(Size, 2)), EFI_SUCCESS);
    EXPECT_EQ(R.Flash().Count.BytesProgrammed, 0u);  // unchanged value
    EXPECT_EQ(Get(R, Name), Pattern(Size, 2));
  }
  EXPECT_EQ(R.Flash().Count.NorViolations, 0u);
}

// Fills the non-volatile store with unprotected variables until a write is refused (values of
// 1024 bytes or more never qualify for the emergency rebuild).
int FillStore(Rig& R, size_t Each, const char16_t* Prefix = u"Junk") {
  int N = 0;
  for (; N < 1000; N++) {
    std::u16string Name = std::u16string(Prefix) + (char16_t)(u'A' + N % 26) + (char16_t)(u'A' + N / 26);
    EFI_STATUS S = R.Set(Name, Vendor2, NvBs, Pattern(Each, N));
    if (S != EFI_SUCCESS) return N;
  }
  return N;
}

// Fills what is left of the non-volatile store with one protected variable, so that no record
// fits any more.
void FillExactly(Rig& R) {
  VariableStore* Nv = R.Nv();
  ASSERT_EQ(R.Set(u"Keep0", ProtectedGuid, NvBs, {0}), EFI_SUCCESS);  // its GUID is in the store now
  UINT8* Limit = Nv->Base + Nv->Size - 16 * (Nv->GuidCount + 1) - 10;
  ptrdiff_t Room = Limit - Nv->RecordEnd - (11 + 6);
  ASSERT_GT(Room, 0);
  ASSERT_EQ(R.Set(u"Keep1", ProtectedGuid, NvBs, Pattern((size_t)Room, 5)), EFI_SUCCESS);
  ASSERT_EQ(Nv->RecordEnd, Limit);
}

std::string Diff(const std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>>& A,
                 const std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>>& B) {
  std::string Out;
  auto Name = [](const std::u16string& N) { return std::string(N.begin(), N.end()); };
  for (auto& [K, V] : A) {
    auto It = B.find(K);
    if (It == B.end()) Out += " -" + Name(K.first);
    else if (It->second != V) Out += " ~" + Name(K.first);
  }
  for (auto& [K, V] : B) {
    if (!A.count(K)) Out += " +" + Name(K.first);
  }
  return Out;
}

TEST(Rebuild, WithSpareAreaProgramsTwoBlocksAndTwoStateBytes) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  // Superseded values until the tail is reached: the next write rebuilds.
  int I = 0;
  while (R.Nv()->RecordEnd + 300 < R.Nv()->GuidTop - 16 * R.Nv()->GuidCount) {
    ASSERT_EQ(R.Set(u"Busy", Vendor, NvBs, Pattern(200, I++)), EFI_SUCCESS);
  }
  uint64_t Area = R.MainArea();
  R.Flash().ResetCounters();
  ASSERT_EQ(R.Set(u"Busy", Vendor, NvBs, Pattern(300, 7)), EFI_SUCCESS);
  EXPECT_NE(R.MainArea(), Area);  // the other area took over
  EXPECT_EQ(R.Flash().Count.Erases, 1u);
  // Area header, records, GUID slots, old state byte, new state byte.
  EXPECT_EQ(R.Flash().Count.Writes, 5u);
  UINT64 Records = R.Nv()->RecordEnd - R.Nv()->FirstRecord;
  EXPECT_EQ(R.Flash().Count.BytesProgrammed, R.Nv()->HeaderSize + Records + 16u * R.Nv()->GuidCount + 2);
  std::printf("[ rebuild  ] 16 KiB store: %llu bytes programmed (%u header, %llu records, %u GUID slots, 2 state), "
              "%llu erased\n",
              (unsigned long long)R.Flash().Count.BytesProgrammed, R.Nv()->HeaderSize, (unsigned long long)Records,
              (unsigned)R.Nv()->GuidCount, (unsigned long long)R.Flash().Count.BytesErased);
  EXPECT_EQ(R.Flash().Count.NorViolations, 0u);
  EXPECT_EQ(Get(R, u"Busy"), Pattern(300, 7));
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Busy"), Pattern(300, 7));
  EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
}

// A store full of live unprotected variables makes no room for anyone: a small write of
// "BootOrder", of a protected or of an internal variable is refused and every variable stays.
TEST(Rebuild, AFullStoreRefusesSmallAndProtectedWritesAndKeepsEveryVariable) {
  struct Case {
    const char16_t* Name;
    const EFI_GUID* Guid;
    uint32_t Attributes;
  } Cases[] = {{u"BootOrder", &EFI_GLOBAL_VARIABLE, NvBsRt},
               {u"Keep", &ProtectedGuid, NvBs},
               {u"MonotonicCounter", &InternalVariableGuid, NvBsRt}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)));
    Rig R;
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ASSERT_EQ(R.Set(u"Keep", ProtectedGuid, NvBs, Pattern(40, 1)), EFI_SUCCESS);
    ASSERT_EQ(R.Set(u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {3, 0}), EFI_SUCCESS);
    ASSERT_EQ(R.Set(u"MonotonicCounter", InternalVariableGuid, NvBsRt, {1, 2, 3, 4}), EFI_SUCCESS);
    int Junk = FillStore(R, 1100);
    ASSERT_GT(Junk, 3);
    FillExactly(R);
    auto Before = R.All();
    auto Flash = R.MainAreaBytes();
    EXPECT_EQ(R.Set(C.Name, *C.Guid, C.Attributes, Pattern(60, 2)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Diff(R.All(), Before), "");
    EXPECT_TRUE(R.MainAreaBytes() == Flash);
    EXPECT_EQ(ScratchBusyMask(), 0);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    EXPECT_EQ(Diff(R.All(), Before), "");
  }
}

TEST(Rebuild, LargeUnprotectedGrowthIsRefusedAndNothingIsLost) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Big", Vendor, NvBs, Pattern(1400, 3)), EFI_SUCCESS);
  int Junk = FillStore(R, 1100);
  FillExactly(R);
  auto Before = R.All();
  auto Flash = R.MainAreaBytes();
  EXPECT_EQ(R.Set(u"Big", Vendor, NvBs, Pattern(2000, 4)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Diff(R.All(), Before), "");
  EXPECT_EQ(Get(R, u"Big"), Pattern(1400, 3));
  EXPECT_TRUE(R.MainAreaBytes() == Flash);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Diff(R.All(), Before), "");
  EXPECT_GT(Junk, 3);
}

TEST(Rebuild, AppendDuringRebuildKeepsOldAndNewDataInOneRecord) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Log", Vendor, NvBs, Bytes("old-")), EFI_SUCCESS);
  int I = 0;
  while (R.Nv()->RecordEnd + 300 < R.Nv()->GuidTop - 16 * R.Nv()->GuidCount) {
    ASSERT_EQ(R.Set(u"Busy", Vendor, NvBs, Pattern(200, I++)), EFI_SUCCESS);
  }
  uint64_t Area = R.MainArea();
  ASSERT_EQ(R.Set(u"Log", Vendor, NvBs | EFI_VARIABLE_APPEND_WRITE, Pattern(400, 1)), EFI_SUCCESS);
  EXPECT_NE(R.MainArea(), Area);
  std::vector<uint8_t> Want = Bytes("old-");
  auto Tail = Pattern(400, 1);
  Want.insert(Want.end(), Tail.begin(), Tail.end());
  EXPECT_EQ(Get(R, u"Log"), Want);
  UINTN NameSize = 0;
  UINT8* Rec = FindInStore(u"Log", &Vendor, &NameSize, R.Nv());
  ASSERT_NE(Rec, nullptr);
  EXPECT_EQ(ReadU24(Rec + 6), 0xFFFFFFu);  // one complete record, no continuation
}

TEST(Rebuild, EveryFailingFlashOperationLeavesTheStoreAsItWas) {
  for (int Kind = 0; Kind < 3; Kind++)
  for (bool Spare : {true, false}) {
    for (int Op = 1;; Op++) {
      SCOPED_TRACE(testing::Message() << "kind " << Kind << " spare " << Spare << " op " << Op);
      Rig R({0x4000, Spare});
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      ASSERT_EQ(R.Set(u"Keep", Vendor, NvBs, Pattern(100, 9)), EFI_SUCCESS);
      int I = 0;
      while (R.Nv()->RecordEnd + 300 < R.Nv()->GuidTop - 16 * R.Nv()->GuidCount) {
        ASSERT_EQ(R.Set(u"Busy", Vendor, NvBs, Pattern(200, I++)), EFI_SUCCESS);
      }
      auto Before = R.All();
      std::vector<uint8_t> Image(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size);
      R.Flash().ResetCounters();
      if (Kind == 0) R.Flash().FailNthWrite(Op);
      if (Kind == 1) R.Flash().FailNthErase(Op);
      if (Kind == 2) R.Flash().FailNthWriteEnable(Op);
      EFI_STATUS S = R.Set(u"Busy", Vendor, NvBs, Pattern(300, 77));
      bool Tripped = R.Flash().Count.FailedOps != 0;
      R.Flash().ClearFaults();
      if (!Tripped) {
        EXPECT_EQ(S, EFI_SUCCESS);
        break;
      }
      EXPECT_EQ(ScratchBusyMask(), 0);
      if (S == EFI_SUCCESS) {
        EXPECT_EQ(Get(R, u"Busy"), Pattern(300, 77));
      } else {
        EXPECT_EQ(Diff(R.All(), Before), "") << S;
        std::vector<uint8_t> Now(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size);
        // Only the area's state byte may have lost bits (a commit that got half-way marks
        // the old area superseded; it stays the one in use).
        size_t State = R.Nv()->HeaderSize - 1;
        EXPECT_EQ(Now[State] & ~Image[State], 0);
        Now[State] = Image[State];
        size_t At = 0;
        while (At < Now.size() && Now[At] == Image[At]) At++;
        if (Spare) {
          EXPECT_EQ(At, Now.size()) << "status " << S << " first difference at " << At;
        }
      }
      // What the image shows is what the flash holds.
      EXPECT_TRUE(std::vector<uint8_t>(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size) == R.MainAreaBytes());
      auto Now = R.All();
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      EXPECT_EQ(Diff(R.All(), Now), "");
      EXPECT_EQ(R.Set(u"After", Vendor, NvBs, {1}), EFI_SUCCESS);
    }
  }
}

TEST(Pipeline, TrustedEntryRestoresTheFlagAndHooksRun) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  std::u16string Name = u"Hooked";
  EFI_GUID G = Vendor;
  uint8_t D = 1;
  EXPECT_EQ(SmmVariableSetVariable(Name.data(), &G, 0, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(gState.Flags.ExternalRequestFlag);

  static std::vector<EFI_STATUS> PostSeen;
  static bool PreFlagSeen;
  static const SET_VARIABLE_HOOK Pre[] = {
      [](CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) -> EFI_STATUS {
        PreFlagSeen = gState.Flags.ExternalRequestFlag;
        return EFI_UNSUPPORTED;
      },
      [](CHAR16*, EFI_GUID*, UINT32 A, UINTN, VOID*) -> EFI_STATUS { return A == 3 ? EFI_SUCCESS : EFI_UNSUPPORTED; },
      nullptr};
  static const SET_VARIABLE_POST_HOOK Post[] = {
      [](CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*, EFI_STATUS S) -> EFI_STATUS {
        PostSeen.push_back(S);
        return EFI_UNSUPPORTED;
      },
      nullptr};
  gState.Services.Hooks.SetVariablePre = Pre;
  gState.Services.Hooks.SetVariablePost = Post;
  EXPECT_EQ(SmmVariableSetVariable(Name.data(), &G, 3, 1, &D), EFI_SUCCESS);
  EXPECT_FALSE(PreFlagSeen);
  EXPECT_TRUE(gState.Flags.ExternalRequestFlag);
  EXPECT_EQ(R.Get(u"Hooked", Vendor, nullptr), EFI_NOT_FOUND);  // the hook took it
  EXPECT_EQ(SetVariableEntry(Name.data(), &G, 7, 1, &D), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Hooked"), (std::vector<uint8_t>{1}));
  EXPECT_EQ(PostSeen, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS}));
}

// MaximumVariableSize is the largest record a new variable under a GUID the store does not hold
// yet can still have: the 10-byte record header, the 1-byte GUID index, the name (ASCII, with
// its null) and the data. That variable is written; one byte more is refused and changes nothing.
TEST(QueryVariableInfo, TheLargestVariableFitsAndOneByteMoreDoesNot) {
  const EFI_GUID Fresh = {0xC0C0C0C0, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
  const std::u16string Name = u"Big";
  const size_t Record = 10 + 1 + Name.size() + 1;
  for (UINT32 Attributes : {NvBsRt, Bs}) {
    SCOPED_TRACE(Attributes);
    Rig R;
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    // Some variables already there, so the figure is not that of an empty store.
    for (int I = 0; I < 5; I++) ASSERT_EQ(R.Set(u"Some" + std::u16string(1, u'0' + I), Vendor, Attributes, Pattern(300 + 40 * I, I)), EFI_SUCCESS);
    UINT64 Max = 0, Remaining = 0, Largest = 0;
    ASSERT_EQ(QueryVariableInfo(Attributes, &Max, &Remaining, &Largest), EFI_SUCCESS);
    ASSERT_GT(Largest, Record);
    VariableStore* Store = (Attributes & 1) ? R.Nv() : R.Volatile();
    const std::vector<uint8_t> Image(Store->Base, Store->Base + Store->Size), Flash = R.Flash().Bytes();
    EXPECT_EQ(R.Set(Name, Fresh, Attributes, Pattern(Largest - Record + 1, 9)), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(std::vector<uint8_t>(Store->Base, Store->Base + Store->Size) == Image);
    EXPECT_TRUE(R.Flash().Bytes() == Flash);
    ASSERT_EQ(R.Set(Name, Fresh, Attributes, Pattern(Largest - Record, 9)), EFI_SUCCESS);
    EXPECT_EQ(Get(R, Name, Fresh), Pattern(Largest - Record, 9));
    for (int I = 0; I < 5; I++) EXPECT_EQ(Get(R, u"Some" + std::u16string(1, u'0' + I)), Pattern(300 + 40 * I, I));
  }
}

TEST(QueryVariableInfo, AttributesAndFigures) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  UINT64 Max = 0, Remaining = 0, Largest = 0;
  for (UINT32 Bad : {0x00u, 0x01u, 0x04u, 0x05u, 0x80u}) {
    EXPECT_EQ(QueryVariableInfo(Bad, &Max, &Remaining, &Largest), EFI_INVALID_PARAMETER) << Bad;
  }
  EXPECT_EQ(QueryVariableInfo(0x17, &Max, &Remaining, &Largest), EFI_UNSUPPORTED);
  EXPECT_EQ(QueryVariableInfo(0x07, nullptr, &Remaining, &Largest), EFI_INVALID_PARAMETER);
  ASSERT_EQ(QueryVariableInfo(0x07, &Max, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Max, R.Nv()->Size);
  ASSERT_EQ(QueryVariableInfo(0x02, &Max, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Max, 0x10000u);
  EXPECT_EQ(Remaining, 0x10000u - 16);  // an empty 64 KiB store: one GUID slot kept free

  // Superseded values count as free space; the store itself is not changed.
  ASSERT_EQ(QueryVariableInfo(0x07, &Max, &Remaining, &Largest), EFI_SUCCESS);
  UINT64 Empty = Remaining;
  for (int I = 0; I < 20; I++) ASSERT_EQ(R.Set(u"Churn", Vendor, NvBs, Pattern(200, I)), EFI_SUCCESS);
  UINT8* End = R.Nv()->RecordEnd;
  ASSERT_EQ(QueryVariableInfo(0x07, &Max, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(R.Nv()->RecordEnd, End);
  EXPECT_EQ(Remaining, Empty - (11 + 6 + 200) - 16);
  EXPECT_EQ(ScratchBusyMask(), 0);
}

}  // namespace

namespace {

TEST(Rebuild, VolatileStoreRebuildsInMemory) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  R.Flash().ResetCounters();
  for (int I = 0; I < 100; I++) ASSERT_EQ(R.Set(u"Big", Vendor, 6, Pattern(1000, I)), EFI_SUCCESS) << I;
  EXPECT_EQ(Get(R, u"Big"), Pattern(1000, 99));
  // 100 KB of values went through a 64 KiB store; the flash saw none of it.
  EXPECT_EQ(R.Flash().Count.BytesProgrammed, 0u);
  EXPECT_LT(R.Volatile()->RecordEnd - R.Volatile()->Base, 0x10000);
}

TEST(Rebuild, EnumerationStartsAgainAfterARebuild) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Vol", Vendor, 2, {1}), EFI_SUCCESS);
  std::vector<CHAR16> Name(64, 0);
  EFI_GUID G = {};
  // Walk until the volatile store answers.
  for (;;) {
    UINTN Size = Name.size() * 2;
    ASSERT_EQ(GetNextVariableName(&Size, Name.data(), &G), EFI_SUCCESS);
    if (std::u16string(Name.data()) == u"Vol") break;
  }
  ASSERT_NE(R.Set().EnumStoreIndex, 0u);
  for (int I = 0; I < 60; I++) ASSERT_EQ(R.Set(u"Churn", Vendor, NvBs, Pattern(400, I)), EFI_SUCCESS);
  EXPECT_EQ(R.Set().EnumStoreIndex, 0u);
}

TEST(CommitRebuild, RefusesAnImageThatDoesNotFitTheStore) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  // A compacted copy of the 64 KiB volatile store, full of records.
  for (int I = 0; I < 40; I++) {
    std::u16string N = u"V" + std::u16string(1, (char16_t)(u'A' + I));
    ASSERT_EQ(R.Set(N, Vendor, 2, Pattern(1000, I)), EFI_SUCCESS);
  }
  VariableStore Scratch;
  ASSERT_EQ(CompactStore(R.Volatile(), nullptr, nullptr, &Scratch, nullptr), EFI_SUCCESS);
  auto Flash = R.Flash().Bytes();
  auto Before = R.All();
  R.Flash().ResetCounters();
  EXPECT_EQ(CommitRebuild(R.Nv(), &Scratch, false), EFI_BAD_BUFFER_SIZE);
  ReleaseScratch(Scratch.Base);
  EXPECT_EQ(R.Flash().Count.Writes + R.Flash().Count.Erases, 0u);
  EXPECT_TRUE(R.Flash().Bytes() == Flash);
  EXPECT_EQ(R.All(), Before);
}

}  // namespace
