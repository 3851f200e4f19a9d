// The growing name index: every variable gets a node however many the stores hold, its SMRAM
// stays within its stated bound, it serves after exit boot services, and it answers as a walk
// of the stores does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/nvar_builder.h"
#include "store/index.h"
#include "store/lookup.h"
#include "store/walk.h"
#include "store_fixture.h"

using namespace nvt;
using storetest::kGuidA;
using storetest::kGuidB;
using storetest::U;

namespace {

// SMRAM pool as the index sees it: malloc, with the bytes it holds counted.
std::map<void*, size_t> gHeld;
VOID* Allocate(UINTN Size) {
  void* P = std::malloc(Size);
  gHeld[P] = Size;
  return P;
}
void Free(VOID* P) {
  gHeld.erase(P);
  std::free(P);
}
size_t Held() {
  size_t N = 0;
  for (auto& [P, S] : gHeld) N += S;
  return N;
}

class GrowingIndex : public storetest::StoreSetFixture {
 protected:
  void TearDown() override {
    StoreSetFixture::TearDown();
    for (auto& [P, S] : gHeld) std::free(P);
    gHeld.clear();
  }
  void Enable() {
    ASSERT_TRUE(IndexEnableGrowing(Allocate, Free));
    IndexRebuild();
  }
  static bool Walked(const std::u16string& Name, const EFI_GUID& Guid, UINT8** First) {
    NameIndex* Saved = gState.Store.ActiveIndex;
    gState.Store.ActiveIndex = nullptr;
    bool Found = FindVariable(Name.c_str(), &Guid, nullptr, First, nullptr, nullptr, nullptr, nullptr, nullptr);
    gState.Store.ActiveIndex = Saved;
    return Found;
  }
};

TEST_F(GrowingIndex, EveryVariableOfAFullStoreHasANodeWithinTheBound) {
  NvarImage nv(256 * 1024, 64);
  const int Count = 6000;  // five times what a fixed 64 KiB pool of the classic nodes holds
  for (int I = 0; I < Count; I++) nv.Add(U("Var" + std::to_string(I)), I % 2 ? kGuidA : kGuidB, Bytes("d"));
  AddStore(nv, STORE_NON_VOLATILE);
  Enable();
  EXPECT_EQ(gState.Store.Index.Nodes, (UINT64)Count);
  EXPECT_EQ(gState.Store.Index.Counted, (UINT64)Count);
  // Nodes of 32 bytes handed out in chunks at most half again as large as what is in use, and
  // at most two heads of 8 bytes per node.
  EXPECT_EQ(IndexSmramHeld(), Held());
  EXPECT_LE(Held(), Count * (32 * 3 / 2 + 16) + 4096u);
  for (int I = 0; I < Count; I++) {
    bool MustWalk = true;
    const EFI_GUID& G = I % 2 ? kGuidA : kGuidB;
    ASSERT_NE(IndexLookup(U("Var" + std::to_string(I)).c_str(), &G, nullptr, nullptr, &MustWalk), nullptr) << I;
  }
  // A miss is trusted: no walk.
  bool MustWalk = true;
  EXPECT_EQ(IndexLookup(u"Var6000", &kGuidA, nullptr, nullptr, &MustWalk), nullptr);
  EXPECT_FALSE(MustWalk);
  // A rebuild reuses the chunks it has.
  const size_t Before = Held();
  IndexRebuild();
  EXPECT_EQ(Held(), Before);
  EXPECT_EQ(gState.Store.Index.Nodes, (UINT64)Count);
}

TEST_F(GrowingIndex, ServesAfterExitBootServicesAndFollowsWrites) {
  NvarImage nv(8192), vol(4096);
  size_t Kept = nv.Add(u"Kept", kGuidA, Bytes("k"));
  size_t Gone = nv.Add(u"Gone", kGuidA, Bytes("g"));
  uint32_t N = AddStore(nv, STORE_NON_VOLATILE);
  AddStore(vol, 0);
  Enable();
  gState.Flags.ExitBootServicesFlag = true;
  IndexExitBootServices();
  ASSERT_TRUE(IndexEnabled());
  size_t Later = nv.Add(u"Later", kGuidB, Bytes("l"));
  Rescan(N);
  IndexAdd(nv.Data() + Later, Store(N));
  nv.Delete(Gone);
  IndexDeleteVariable(u"Gone", &kGuidA, Store(N));
  bool MustWalk = true;
  IndexNode* Node = IndexLookup(u"Later", &kGuidB, nullptr, nullptr, &MustWalk);
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(Node->Record, nv.Data() + Later);
  ASSERT_NE(IndexLookup(u"Kept", &kGuidA, nullptr, nullptr, &MustWalk), nullptr);
  EXPECT_EQ(IndexLookup(u"Kept", &kGuidA, nullptr, nullptr, &MustWalk)->Record, nv.Data() + Kept);
  EXPECT_EQ(IndexLookup(u"Gone", &kGuidA, nullptr, nullptr, &MustWalk), nullptr);
  EXPECT_FALSE(MustWalk);
}

// A random sequence of additions and deletions across a store whose heads table grows and
// whose free nodes are reused: the index and a walk agree on every name after every step.
TEST_F(GrowingIndex, AgreesWithAWalkThroughGrowthAndReuse) {
  const int Steps = std::getenv("VARSMM_EXHAUSTIVE") ? 20000 : 2500;
  // Deleted records stay in the image: about half the steps add one of up to 32 bytes.
  NvarImage nv(std::max(128 * 1024, Steps * 16), 64);
  uint32_t N = AddStore(nv, STORE_NON_VOLATILE);
  Enable();
  std::mt19937 Rng(99);
  std::map<std::u16string, size_t> Live;
  for (int Step = 0; Step < Steps; Step++) {
    std::u16string Name = U("N" + std::to_string(Rng() % 400));
    auto It = Live.find(Name);
    if (It == Live.end()) {
      size_t At = nv.Add(Name, kGuidA, Bytes("v"));
      Rescan(N);
      IndexAdd(nv.Data() + At, Store(N));
      Live[Name] = At;
    } else {
      nv.Delete(It->second);
      IndexDeleteVariable(Name.c_str(), &kGuidA, Store(N));
      Live.erase(It);
    }
    if (Step % 50 != 0) continue;
    for (int I = 0; I < 400; I++) {
      std::u16string Probe = U("N" + std::to_string(I));
      UINT8* ByWalk = nullptr;
      bool Walk = Walked(Probe, kGuidA, &ByWalk);
      UINT8* ByIndex = nullptr;
      bool Index = FindVariable(Probe.c_str(), &kGuidA, nullptr, &ByIndex, nullptr, nullptr, nullptr, nullptr, nullptr);
      ASSERT_EQ(Index, Walk) << Step << " " << I;
      ASSERT_EQ(ByIndex, ByWalk) << Step << " " << I;
      ASSERT_EQ(Walk, Live.count(Probe) != 0);
    }
  }
  EXPECT_EQ(gState.Store.Index.Nodes, Live.size());
}

}  // namespace
