// After a write that rebuilt its store, the index must be the one a rebuild from the stores
// gives: each variable's node on its first copy in the first store that holds it, and a cached
// chain end only where that chain really ends. The rebuild moves the nodes it marked instead of
// rebuilding them, so any node it forgets or misplaces shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "common/nvar_builder.h"
#include "platform/guids.h"
#include "store/index.h"
#include "store/records.h"
#include "store/walk.h"
#include "update/write_rig.h"

namespace {

const EFI_GUID A = nvt::MakeGuid(1), B = nvt::MakeGuid(2);
constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A node as a rebuild would have made it: store, first record and chain end by offset, hash.
using NodeView = std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>;

std::vector<NodeView> IndexView() {
  std::vector<NodeView> Out;
  const NameIndex& I = gState.Store.Index;
  if (gState.Store.ActiveIndex == nullptr) return Out;
  for (uint64_t H = 0; H < I.HeadCount; H++) {
    for (const IndexNode* N = I.Heads[H]; N != nullptr; N = N->Next) {
      const VariableStore& S = gState.Store.Set.Stores[N->StoreIndex];
      UINT8* End = LastRecordOfChain(N->Record, &S);
      EXPECT_NE(End, nullptr) << "a node on no record";
      // A cached end must lie on the node's own chain.
      if (N->LastRecord != nullptr) EXPECT_EQ(LastRecordOfChain(N->LastRecord, &S), End);
      Out.emplace_back(N->StoreIndex, uint64_t(N->Record - S.Base), End ? uint64_t(End - S.Base) : 0, N->Hash);
    }
  }
  std::sort(Out.begin(), Out.end());
  return Out;
}

std::u16string Numbered(const char16_t* Stem, int N) {
  std::u16string S = Stem;
  S += char16_t(u'0' + N / 10 % 10);
  S += char16_t(u'0' + N % 10);
  return S;
}

// Bytes a record may still take in the non-volatile store without a rebuild.
uint64_t Room(const VariableStore* S) {
  const uint8_t* Limit = S->Base + S->Size - 16ull * (S->GuidCount + 1) - 10;
  return Limit > S->RecordEnd ? uint64_t(Limit - S->RecordEnd) : 0;
}

struct Case {
  const char* What;
  wrig::Geometry Geo;
  bool Damaged;  // a second live copy of "Keep03" and a record with an empty name
  const char16_t* Name;  // the write that does not fit
  EFI_GUID Guid;
  uint32_t Attributes;
  bool NodesMove;  // the rebuild keeps the nodes (a rebuild of the index would drop the released ones)
  // The "StdDefaults" container lies behind a dead copy of itself, so the compaction moves it and
  // the defaults view with it.
  bool DefaultsMove = false;
};

// Gives the store a dead "StdDefaults" record before a live copy of it at the end.
void MoveDefaultsContainer(wrig::Rig& R) {
  VariableStore View = {};
  ASSERT_NE(StoreFromVariable(u"StdDefaults", R.Nv(), &View), nullptr);
  const UINT8* Old = FindInStore(u"StdDefaults", &DefaultsVariableGuid, nullptr, R.Nv());
  ASSERT_NE(Old, nullptr);
  const std::vector<uint8_t> Data(View.Base, View.Base + View.Size);
  R.PlantRecord(u"StdDefaults", DefaultsVariableGuid, Data);
  R.Flash().At(R.MainArea() + uint64_t(Old - R.Nv()->Base))[offsetof(NvarHeader, Flags)] &= uint8_t(~NVAR_VALID);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const UINT8* Now = FindInStore(u"StdDefaults", &DefaultsVariableGuid, nullptr, R.Nv());
  ASSERT_NE(Now, nullptr);
  ASSERT_GT(Now, Old);
}

TEST(RebuildIndex, AWriteThatRebuildsLeavesTheIndexARebuildWouldGive) {
  const wrig::Geometry Plain{0x3000, true, 0, false};
  const Case Cases[] = {
      {"an update of a variable with a chain", Plain, false, u"Churn", A, kNv, true},
      {"an update of a variable without one", Plain, false, u"Keep05", A, kNv, true},
      {"an append", Plain, false, u"Keep07", A, kNv | EFI_VARIABLE_APPEND_WRITE, true},
      {"a new variable", Plain, false, u"Brand", B, kNv, true},
      {"a damaged store", Plain, true, u"Churn", A, kNv, false},
      {"defaults views over the store", {0x3000, true, 0, true}, false, u"Churn", A, kNv, false},
      {"defaults views that the compaction moves", {0x3000, true, 0, true}, false, u"Churn", A, kNv, false, true},
      {"a fixed pool too small for every variable", {0x3000, true, 0, false, false, true, 8 * sizeof(IndexNode)}, false,
       u"Churn", A, kNv, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    wrig::Rig R(K.Geo);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    for (int I = 0; I < 20; I++) ASSERT_EQ(R.Set(Numbered(u"Keep", I), I % 3 ? A : B, kNv, wrig::Pattern(20, I)), EFI_SUCCESS);
    if (K.Damaged) {
      R.PlantRecord(u"Keep03", B, wrig::Pattern(9, 3));
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      R.PlantRecord(u"", A, wrig::Pattern(5, 4));
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    }
    if (K.DefaultsMove) ASSERT_NO_FATAL_FAILURE(MoveDefaultsContainer(R));
    ASSERT_EQ(R.Set(u"Vol", A, kVolatile, wrig::Pattern(8, 1)), EFI_SUCCESS);
    ASSERT_EQ(R.Set(u"Churn", A, kNv, wrig::Pattern(60, 0)), EFI_SUCCESS);
    // Two released nodes: a rebuild of the index forgets them, moved nodes leave them be.
    ASSERT_EQ(R.Set(Numbered(u"Keep", 18), B, kNv, {}), EFI_SUCCESS);
    ASSERT_EQ(R.Set(Numbered(u"Keep", 19), A, kNv, {}), EFI_SUCCESS);
    for (int N = 1; Room(R.Nv()) > 150; N++) ASSERT_EQ(R.Set(u"Churn", A, kNv, wrig::Pattern(60, N)), EFI_SUCCESS);

    const uint64_t Area = R.MainArea();
    ASSERT_EQ(R.Set(K.Name, K.Guid, K.Attributes, wrig::Pattern(150, 9)), EFI_SUCCESS);
    ASSERT_NE(R.MainArea(), Area) << "the write did not rebuild the store";
    const uint64_t Released = gState.Store.Index.FreeCount;
    const std::vector<NodeView> Moved = IndexView();
    IndexRebuild();
    EXPECT_EQ(Moved, IndexView());
    if (K.NodesMove) EXPECT_GE(Released, 1u);
    // The next writes and reads go through the index as it was left.
    std::vector<uint8_t> Got;
    ASSERT_EQ(R.Get(K.Name, K.Guid, &Got), EFI_SUCCESS);
    EXPECT_EQ(Got.size(), (K.Attributes & EFI_VARIABLE_APPEND_WRITE) ? 170u : 150u);
    ASSERT_EQ(R.Get(u"Vol", A, &Got), EFI_SUCCESS);
    EXPECT_EQ(Got, wrig::Pattern(8, 1));
    EXPECT_EQ(R.Get(Numbered(u"Keep", 19), A, &Got), EFI_NOT_FOUND);
  }
}

}  // namespace
