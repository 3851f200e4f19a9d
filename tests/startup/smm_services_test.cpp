// SMRAM allocation, the free routine's choice of pool, configuration-table and HOB lookups.
#include "support/smm_services.h"

#include "host/hob.h"
#include "startup_fixture.h"

namespace {

// Gives each test its own platform and points the driver's global state at that platform's tables,
// without booting the driver.
class SmmServices : public ::testing::Test {
 protected:
  void SetUp() override {
    P.Prepare();
    gState.Startup.Smst = P.Smst();
    gState.Startup.SystemTable = P.SystemTable();
    gState.Startup.BootServices = P.BootServices();
  }
  void UseSmramMap() {
    // Static because gState keeps a pointer to it after this function returns. It is refilled on
    // each call, since the SMRAM base belongs to the current test's platform.
    static EFI_SMRAM_DESCRIPTOR Range;
    Range = {(uint64_t)(uintptr_t)P.SmramBase(), (uint64_t)(uintptr_t)P.SmramBase(), P.SmramSize(), 0};
    gState.Startup.SmramRanges = &Range;
    gState.Startup.SmramRangeCount = 1;
  }
  HostPlatform P;
};

TEST_F(SmmServices, PagesAreRoundedUpToWholePages) {
  const struct {
    UINTN Size;
    uint64_t Pages;
  } Cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {65536, 16}};
  // The recorded allocation must be whole pages: 4097 bytes take 2 pages, so 8192 is expected.
  // Freeing passes the original byte count, not the rounded one, and must still remove the entry.
  for (const auto& C : Cases) {
    VOID* Pages = AllocateSmramPages(C.Size);
    ASSERT_NE(Pages, nullptr) << C.Size;
    EXPECT_TRUE(P.InSmram(Pages, C.Size));
    EXPECT_EQ((uintptr_t)Pages % 4096, 0u);
    EXPECT_EQ(P.SmramPages().at((uint64_t)(uintptr_t)Pages), C.Pages * 4096) << C.Size;
    FreeSmramPages(Pages, C.Size);
    EXPECT_EQ(P.SmramPages().count((uint64_t)(uintptr_t)Pages), 0u) << C.Size;
  }
  EXPECT_EQ(P.BadFrees, 0u);
}

TEST_F(SmmServices, AllocatorsAnswerNoneOnFailure) {
  P.FailSmramPages(0);
  EXPECT_EQ(AllocateSmramPages(100), nullptr);
  P.FailSmramPool(0);
  EXPECT_EQ(AllocateSmramPool(100), nullptr);
  P.FailSmramPool(0);
  const char Source[] = "abc";
  EXPECT_EQ(AllocateSmramCopy(sizeof(Source), Source), nullptr);
  // With no SMM system table the allocators must answer null instead of calling through the
  // missing pointer.
  gState.Startup.Smst = nullptr;
  EXPECT_EQ(AllocateSmramPool(8), nullptr);
  EXPECT_EQ(AllocateSmramPages(8), nullptr);
}

TEST_F(SmmServices, CopyHoldsTheSourceBytes) {
  const uint8_t Source[5] = {1, 2, 3, 4, 5};
  auto* Copy = static_cast<uint8_t*>(AllocateSmramCopy(sizeof(Source), Source));
  ASSERT_NE(Copy, nullptr);
  EXPECT_TRUE(P.InSmram(Copy, sizeof(Source)));
  EXPECT_EQ(std::memcmp(Copy, Source, sizeof(Source)), 0);
  // A zero-size copy still yields a buffer and reads nothing.
  EXPECT_NE(AllocateSmramCopy(0, nullptr), nullptr);
}

TEST_F(SmmServices, FreeBufferPicksThePoolByTheSmramRanges) {
  UseSmramMap();
  VOID* Smram = AllocateSmramPool(64);
  VOID* Boot = nullptr;
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 64, &Boot), EFI_SUCCESS);
  // Drops the calls made while allocating, so the log compared below holds just the two frees, in
  // order.
  P.ClearCalls();
  FreeBuffer(Smram);
  FreeBuffer(Boot);
  EXPECT_EQ(P.CallLog(true), (std::vector<std::string>{"SmmFreePool", "FreePool"}));
  EXPECT_FALSE(P.SmramPoolLive(Smram));
  EXPECT_TRUE(P.BootPool().empty());
  EXPECT_EQ(P.BadFrees, 0u);
}

// Two calls but one logged free: a null buffer is ignored, while the other goes to FreePool
// because no range claims it.
TEST_F(SmmServices, WithoutSmramRangesEveryBufferGoesToFreePool) {
  VOID* Boot = nullptr;
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 16, &Boot), EFI_SUCCESS);
  P.ClearCalls();
  FreeBuffer(Boot);
  FreeBuffer(nullptr);
  EXPECT_EQ(P.CallLog(true), std::vector<std::string>{"FreePool"});
}

TEST_F(SmmServices, OutsideSmramJudgesOverlapAndWrap) {
  UseSmramMap();
  uint8_t* Base = P.SmramBase();
  const uint64_t Size = P.SmramSize();
  EXPECT_FALSE(OutsideSmram(Base, 1));
  EXPECT_FALSE(OutsideSmram(Base + Size - 1, 1));
  EXPECT_FALSE(OutsideSmram(Base - 8, 9));  // its last byte is the first of SMRAM
  // Ends at Base - 1, so it touches SMRAM without overlapping; the next check does the same from
  // the first byte past the end.
  EXPECT_TRUE(OutsideSmram(Base - 8, 8));
  EXPECT_TRUE(OutsideSmram(Base + Size, 4096));
  // Starts 4 bytes below the top of the address space, so 8 bytes run past it by 4. A plain
  // end-address comparison would see a small end and could take the buffer for one outside.
  EXPECT_FALSE(OutsideSmram(reinterpret_cast<void*>(~uintptr_t{0} - 3), 8));  // wraps
  uint8_t Local[4];
  EXPECT_TRUE(OutsideSmram(Local, sizeof(Local)));
}

TEST_F(SmmServices, ConfigurationTableLookup) {
  // A non-null marker, so that a null result after a failed lookup proves the function cleared the
  // output itself.
  VOID* Table = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(GetConfigurationTable(&EfiHobListGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, P.HobList().data());
  Table = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(GetConfigurationTable(&VariableServiceGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  // An empty configuration table.
  P.SystemTable()->NumberOfTableEntries = 0;
  Table = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(GetConfigurationTable(&EfiHobListGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

// The first call must come before the table is emptied, because it is the one that finds the
// pointer the second call returns.
TEST_F(SmmServices, HobListIsLookedUpOnceAndKept) {
  EXPECT_EQ(GetHobList(), P.HobList().data());
  // Later changes of the system table do not move the kept pointer.
  P.SystemTable()->NumberOfTableEntries = 0;
  EXPECT_EQ(GetHobList(), P.HobList().data());
}

// Builds a list holding, after its hand-off table, A, B, a HOB without a GUID and A again, at
// indexes 0 to 3. A search for A from B therefore has to step over an entry of another type.
class GuidHobs : public ::testing::Test {
 protected:
  const EFI_GUID A = {0xA, 0, 0, {0}};
  const EFI_GUID B = {0xB, 0, 0, {0}};
  void SetUp() override {
    HobListBuilder Builder;
    Offsets.push_back(Builder.AddGuidHob(A, {1}));
    Offsets.push_back(Builder.AddGuidHob(B, {2, 2}));
    Offsets.push_back(Builder.AddHob(0x0003, std::vector<uint8_t>(40, 0)));
    Offsets.push_back(Builder.AddGuidHob(A, {3, 3, 3}));
    List = Builder.Build();
  }
  // Turns an index into an address inside List, which stays valid only while List is not resized.
  VOID* At(size_t I) { return List.data() + Offsets[I]; }
  std::vector<size_t> Offsets;
  std::vector<uint8_t> List;
};

// The search begins after the HOB passed in, so feeding each result back in moves on to the next
// match instead of finding the same one again.
TEST_F(GuidHobs, NextWalksEveryMatchInListOrder) {
  VOID* Hob = List.data();  // the hand-off table, never a GUID HOB
  ASSERT_EQ(NextGuidHob(&A, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Hob, At(0));
  ASSERT_EQ(NextGuidHob(&A, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Hob, At(3));
  // At the last match: not found, and the in/out HOB stays where it was.
  EXPECT_EQ(NextGuidHob(&A, &Hob), EFI_NOT_FOUND);
  EXPECT_EQ(Hob, At(3));
}

TEST_F(GuidHobs, FindStartsAtTheGivenHob) {
  EXPECT_EQ(FindGuidHob(&A, List.data()), At(0));
  // Unlike NextGuidHob, the starting HOB itself counts as a match.
  EXPECT_EQ(FindGuidHob(&A, At(0)), At(0));
  EXPECT_EQ(FindGuidHob(&A, At(1)), At(3));
  // B sits at index 1, behind the start, and the search does not turn back.
  EXPECT_EQ(FindGuidHob(&B, At(2)), nullptr);
  const EFI_GUID Absent = {0xC, 0, 0, {0}};
  EXPECT_EQ(FindGuidHob(&Absent, List.data()), nullptr);
}

TEST_F(GuidHobs, NextRefusesMissingArgumentsAndStopsAtTheEnd) {
  VOID* Hob = nullptr;
  EXPECT_EQ(NextGuidHob(&A, &Hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextGuidHob(&A, nullptr), EFI_INVALID_PARAMETER);
  Hob = List.data();
  EXPECT_EQ(NextGuidHob(nullptr, &Hob), EFI_INVALID_PARAMETER);
  // The closing entry is a bare generic header, so it begins one header size before the end of the
  // list.
  VOID* End = List.data() + List.size() - sizeof(EFI_HOB_GENERIC_HEADER);
  Hob = End;
  EXPECT_EQ(NextGuidHob(&A, &Hob), EFI_NOT_FOUND);
  EXPECT_EQ(Hob, End);
}

TEST_F(GuidHobs, AZeroLengthHobEndsTheWalk) {
  // A HOB claiming length 0 would never advance.
  reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(At(2))->HobLength = 0;
  // The walk starts at B, steps to the HOB at index 2 and has to stop there, so the A at index 3
  // is not reached.
  EXPECT_EQ(FindGuidHob(&A, At(1)), nullptr);
}

}  // namespace
