/*
 * Checks that a lookup finds the right copy of a variable, and the same one whether the name index
 * or a walk of the stores answers. The tests build images, register them as stores, enable the
 * index where it matters, and query through Find, or IndexLookup alone. Stores are searched in the
 * order they were added, which decides the visible copy. After a record is added, Rescan takes it
 * into the store before the index hears of it; a deletion is reported with IndexDeleteVariable.
 * The state sits in the global gState, which is reset before stores are built anew.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/nvar_builder.h"
#include "store/index.h"
#include "store/lookup.h"
#include "store/records.h"
#include "store/walk.h"
#include "store_fixture.h"

using namespace nvt;
using storetest::kGuidA;
using storetest::kGuidB;
using storetest::Rounds;
using storetest::U;

namespace {

// Both answers of one lookup: First, Last and Store are the visible copy, the W fields the
// writable one, which may be a different record or absent. The pointers start out null, so the
// comparisons in the random test are defined for misses too.
struct Found {
  bool Exists = false;
  UINTN NameSize = 0;
  UINT8* First = nullptr;
  UINT8* Last = nullptr;
  VariableStore* Store = nullptr;
  UINT8* WFirst = nullptr;
  UINT8* WLast = nullptr;
  VariableStore* WStore = nullptr;
};

Found Find(const std::u16string& Name, const EFI_GUID& Guid) {
  Found f;
  f.Exists = FindVariable(Name.c_str(), &Guid, &f.NameSize, &f.First, &f.Last, &f.Store, &f.WFirst, &f.WLast, &f.WStore);
  return f;
}

std::string DataOf(const Found& F) {
  UINTN size = 0;
  UINT8* data = RecordData(F.Last, F.NameSize, F.Store, &size);
  return data ? std::string((char*)data, size) : "<none>";
}

class Lookup : public storetest::StoreSetFixture {};

TEST_F(Lookup, NonVolatileCopyAnswersUntilDeletedThenTheDefaultShows) {
  for (bool index : {false, true}) {
    ResetDriverState();
    NvarImage nv(8192, 64), defaults(1024), vol(1024);
    size_t x = nv.Add(u"Mode", kGuidA, Bytes("user"));
    defaults.Add(u"Mode", kGuidA, Bytes("factory"));
    defaults.Add(u"OnlyDefault", kGuidA, Bytes("d"));
    uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
    uint32_t d = AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
    AddStore(vol, 0);
    if (index) EnableIndex();

    Found f = Find(u"Mode", kGuidA);
    ASSERT_TRUE(f.Exists);
    EXPECT_EQ(f.Store, Store(n));
    EXPECT_EQ(f.WStore, Store(n));
    EXPECT_EQ(f.WFirst, f.First);
    EXPECT_EQ(DataOf(f), "user");
    // Bytes of the stored name with its terminator: four characters and a 0 in the one-byte form.
    EXPECT_EQ(f.NameSize, 5u);

    nv.Delete(x);
    IndexDeleteVariable(u"Mode", &kGuidA, Store(n));
    f = Find(u"Mode", kGuidA);
    ASSERT_TRUE(f.Exists);
    EXPECT_EQ(f.Store, Store(d));
    EXPECT_EQ(DataOf(f), "factory");
    // The default is visible but sits in a read-only store, so there is no writable copy to
    // report.
    EXPECT_EQ(f.WStore, nullptr);
    EXPECT_EQ(f.WFirst, nullptr);

    f = Find(u"OnlyDefault", kGuidA);
    EXPECT_TRUE(f.Exists);
    EXPECT_EQ(f.Store, Store(d));
    EXPECT_EQ(f.WStore, nullptr);
    EXPECT_FALSE(Find(u"Absent", kGuidA).Exists);
    EXPECT_FALSE(Find(u"Mode", kGuidB).Exists);
  }
}

TEST_F(Lookup, WritableCopyFollowsAReadOnlyVisibleCopy) {
  // Defaults first: the default is visible, the non-volatile record is the writable copy.
  for (bool index : {false, true}) {
    ResetDriverState();
    NvarImage defaults(1024), nv(8192, 64), vol(1024);
    defaults.Add(u"Setup", kGuidA, Bytes("factory"));
    size_t w = nv.Add(u"Setup", kGuidA, Bytes("user"));
    uint32_t d = AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
    // Added second, this store cannot give the visible answer, so the search has to go on past the
    // default to fill the W fields.
    uint32_t n = AddStore(nv, STORE_NON_VOLATILE | STORE_SHADOWED);
    AddStore(vol, 0);
    if (index) EnableIndex();
    Found f = Find(u"Setup", kGuidA);
    ASSERT_TRUE(f.Exists);
    EXPECT_EQ(f.Store, Store(d));
    EXPECT_EQ(DataOf(f), "factory");
    EXPECT_EQ(f.WStore, Store(n));
    EXPECT_EQ(f.WFirst, nv.Data() + w);
    EXPECT_EQ(f.WLast, nv.Data() + w);
    // Outs are optional.
    EXPECT_TRUE(FindVariable(u"Setup", &kGuidA, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
}

// Some of these names cannot be told apart by their first characters: LongPrefixA and LongPrefixB
// differ only at the eleventh. Boot0001 and boot0001 differ only in case.
TEST_F(Lookup, CaseAndLongPrefixesAreDecidedByTheFullName) {
  NvarImage nv(16384);
  nv.Add(u"Boot0001", kGuidA, Bytes("upper"));
  nv.Add(u"boot0001", kGuidA, Bytes("lower"));
  nv.Add(u"LongPrefixA", kGuidA, Bytes("a"));
  nv.Add(u"LongPrefixB", kGuidA, Bytes("b"));
  nv.Add(u"L", kGuidA, Bytes("one"));
  nv.Add(u"_x\u00e9\u00ff\u0080yz", kGuidA, Bytes("high"));  // one-byte form, characters above 0x7F
  nv.Add(u"W\u4e2d", kGuidA, Bytes("wide"));
  AddStore(nv, STORE_NON_VOLATILE);
  EnableIndex();
  struct Case {
    std::u16string Name;
    const char* Data;
  } cases[] = {{u"Boot0001", "upper"}, {u"boot0001", "lower"}, {u"LongPrefixA", "a"}, {u"LongPrefixB", "b"},
               {u"L", "one"}, {u"_x\u00e9\u00ff\u0080yz", "high"}, {u"W\u4e2d", "wide"}};
  for (const Case& c : cases) {
    bool mustWalk = true;
    ASSERT_NE(IndexLookup(c.Name.c_str(), &kGuidA, nullptr, nullptr, &mustWalk), nullptr);
    Found f = Find(c.Name, kGuidA);
    ASSERT_TRUE(f.Exists);
    EXPECT_EQ(DataOf(f), c.Data);
  }
  // One name in another case, a proper prefix, a last character that differs, a longer form of L,
  // and the empty name: each must miss without a walk.
  for (const char16_t* absent : {u"BOOT0001", u"LongPrefix", u"LongPrefixC", u"Lx", u""}) {
    bool mustWalk = true;
    EXPECT_EQ(IndexLookup(absent, &kGuidA, nullptr, nullptr, &mustWalk), nullptr);
    EXPECT_FALSE(mustWalk);  // every variable of the bucket has a node: the miss is trusted
    EXPECT_FALSE(Find(absent, kGuidA).Exists);
  }
}

TEST_F(Lookup, HitsComeFromTheIndexWithoutWalking) {
  NvarImage nv(65536);
  for (int i = 0; i < 200; i++) nv.Add(U("Var" + std::to_string(i)), kGuidA, Bytes("v"));
  size_t last = nv.Add(u"Tail", kGuidA, Bytes("t"));
  uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
  EnableIndex();
  // With the walk start moved past every record, only the index can answer.
  Store(n)->FirstRecord = Store(n)->RecordEnd;
  Found f = Find(u"Tail", kGuidA);
  ASSERT_TRUE(f.Exists);
  EXPECT_EQ(f.First, nv.Data() + last);
  EXPECT_TRUE(Find(u"Var150", kGuidA).Exists);
}

TEST_F(Lookup, CachedLastRecordFollowsNewContinuations) {
  NvarImage nv(8192);
  size_t x = nv.Add(u"Counter", kGuidA, Bytes("1"));
  uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
  EnableIndex();
  EXPECT_EQ(DataOf(Find(u"Counter", kGuidA)), "1");
  // The index is not told of these appends. The record it knows stays the first of the chain, and
  // each lookup has to follow the new links to the current data, so First stays put while the data
  // goes from 1 to 4.
  for (const char* v : {"2", "3", "4"}) {
    nv.Append(x, Bytes(v));
    Rescan(n);
    Found f = Find(u"Counter", kGuidA);
    EXPECT_EQ(DataOf(f), v);
    EXPECT_EQ(f.First, nv.Data() + x);
  }
}

TEST_F(Lookup, MoreVariablesThanNodesAreStillFound) {
  NvarImage nv(256 * 1024, 64);
  const int count = 2500;
  for (int i = 0; i < count; i++) nv.Add(U("Boot" + std::to_string(i)), kGuidA, Bytes("d"));
  AddStore(nv, STORE_NON_VOLATILE);
  EnableIndex();
  EXPECT_GT(gState.Store.Index.PoolUsed + sizeof(IndexNode), gState.Store.Index.PoolSize);
  // Counted includes the variables that got no node, which is how a miss can tell that it may be
  // wrong.
  EXPECT_EQ(gState.Store.Index.Counted, (UINT64)count);
  for (int i = 0; i < count; i++) ASSERT_TRUE(Find(U("Boot" + std::to_string(i)), kGuidA).Exists) << i;
  // Starts false so that only the lookup can make it true. With variables lacking nodes a miss
  // proves nothing, and the walk must decide.
  bool mustWalk = false;
  EXPECT_EQ(IndexLookup(u"Boot99999", &kGuidA, nullptr, nullptr, &mustWalk), nullptr);
  EXPECT_TRUE(mustWalk);
  EXPECT_FALSE(Find(u"Boot99999", kGuidA).Exists);
}

TEST_F(Lookup, AfterExitBootServicesOnlyTheWalkAnswers) {
  NvarImage nv(8192);
  nv.Add(u"Before", kGuidA, Bytes("b"));
  uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
  EnableIndex();
  gState.Flags.ExitBootServicesFlag = true;
  IndexDisable();
  EXPECT_FALSE(IndexEnabled());
  // Writes after this point do not maintain the index; lookups still see them.
  nv.Add(u"After", kGuidA, Bytes("a"));
  Rescan(n);
  // Neither this call nor the rebuild may bring the index back: the lookup below still misses and
  // asks for a walk.
  IndexAdd(nv.Data() + 0, Store(n));
  IndexRebuild();
  bool mustWalk = false;
  EXPECT_EQ(IndexLookup(u"Before", &kGuidA, nullptr, nullptr, &mustWalk), nullptr);
  EXPECT_TRUE(mustWalk);
  EXPECT_EQ(DataOf(Find(u"Before", kGuidA)), "b");
  EXPECT_EQ(DataOf(Find(u"After", kGuidA)), "a");
}

TEST_F(Lookup, RebuildSkipsDeletedVariablesAndStaleNodesForceAWalk) {
  NvarImage nv(8192), vol(4096);
  for (int i = 0; i < 5; i++) nv.Delete(nv.Add(U("Gone" + std::to_string(i)), kGuidA, Bytes("x")));
  size_t keep = vol.Add(u"Gone", kGuidA, Bytes("v"));
  AddStore(nv, STORE_NON_VOLATILE);
  uint32_t v = AddStore(vol, 0);
  EnableIndex();
  // The five deleted records took no node; the single one belongs to the live Gone in the volatile
  // store.
  EXPECT_EQ(gState.Store.Index.PoolUsed, sizeof(IndexNode));
  EXPECT_EQ(gState.Store.Index.Counted, 1u);
  // The record behind a node is deleted without telling the index: never a hit, and a miss walks.
  vol.Delete(keep);
  bool mustWalk = false;
  EXPECT_EQ(IndexLookup(u"Gone", &kGuidA, nullptr, nullptr, &mustWalk), nullptr);
  EXPECT_TRUE(mustWalk);
  EXPECT_FALSE(Find(u"Gone", kGuidA).Exists);
  // The index is not told of this record either. The stale node sends the lookup to the walk,
  // which finds the new one.
  size_t again = vol.Add(u"Gone", kGuidA, Bytes("w"));
  Rescan(v);
  EXPECT_EQ(Find(u"Gone", kGuidA).First, vol.Data() + again);
}

TEST_F(Lookup, ReplaceKeepsAnEarlierStoresCopyAndMovesALaterOne) {
  // Manufacturing mode: non-volatile first (shadowed), StdDefaults after it.
  {
    NvarImage nv(8192, 64), defaults(1024), vol(1024);
    defaults.Add(u"Knob", kGuidA, Bytes("default"));
    uint32_t n = AddStore(nv, STORE_NON_VOLATILE | STORE_SHADOWED);
    AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
    AddStore(vol, 0);
    EnableIndex();
    size_t w = nv.Add(u"Knob", kGuidA, Bytes("new"));
    Rescan(n);
    // The index held the default. The new record lies in an earlier store, so it takes over that
    // node, and PoolUsed stays at one node.
    IndexAddOrReplace(nv.Data() + w, Store(n));
    EXPECT_EQ(DataOf(Find(u"Knob", kGuidA)), "new");
    EXPECT_EQ(gState.Store.Index.PoolUsed, sizeof(IndexNode));
  }
  ResetDriverState();
  // Defaults first: the default keeps answering after a non-volatile write.
  {
    NvarImage defaults(1024), nv(8192, 64), vol(1024);
    defaults.Add(u"Knob", kGuidA, Bytes("default"));
    AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
    uint32_t n = AddStore(nv, STORE_NON_VOLATILE | STORE_SHADOWED);
    AddStore(vol, 0);
    EnableIndex();
    size_t w = nv.Add(u"Knob", kGuidA, Bytes("new"));
    Rescan(n);
    // Here the default lies in the earlier store and keeps answering; the new record is reported
    // as the writable copy only.
    IndexAddOrReplace(nv.Data() + w, Store(n));
    Found f = Find(u"Knob", kGuidA);
    EXPECT_EQ(DataOf(f), "default");
    EXPECT_EQ(f.WFirst, nv.Data() + w);
  }
}

TEST_F(Lookup, ReadFromStoreReadsOneStoreOnly) {
  NvarImage nv(4096), vol(4096);
  size_t a = nv.Add(u"A", kGuidA, Bytes("nv"), {.ExtraFlags = NVAR_RUNTIME});
  vol.Add(u"B", kGuidA, Bytes("vol"));
  uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
  AddStore(vol, 0);
  char buffer[8] = {};
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  UINT8* first = nullptr;
  EXPECT_EQ(ReadFromStore(u"A", &kGuidA, &attributes, &size, buffer, Store(n), &first), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "nv");
  // Non-volatile 0x01 from the store, boot service access 0x02, and runtime access 0x04 from the
  // flag of the record.
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(first, nv.Data() + a);
  size = sizeof buffer;
  EXPECT_EQ(ReadFromStore(u"B", &kGuidA, nullptr, &size, buffer, Store(n), nullptr), EFI_NOT_FOUND);
  // One byte cannot hold the two of "nv": the call fails and puts the needed size, 2, in size.
  size = 1;
  EXPECT_EQ(ReadFromStore(u"A", &kGuidA, nullptr, &size, buffer, Store(n), nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  // The same short size with no buffer is a parameter error rather than a request for the size.
  size = 1;
  EXPECT_EQ(ReadFromStore(u"A", &kGuidA, nullptr, &size, nullptr, Store(n), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromStore(nullptr, &kGuidA, nullptr, &size, buffer, Store(n), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromStore(u"A", &kGuidA, nullptr, nullptr, buffer, Store(n), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Lookup, ReleasedNodesAreReusedBeforeNewPoolSpace) {
  NvarImage nv(65536);
  std::vector<size_t> at;
  for (int i = 0; i < 10; i++) at.push_back(nv.Add(U("Temp" + std::to_string(i)), kGuidA, Bytes("t")));
  uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
  EnableIndex();
  UINT64 used = gState.Store.Index.PoolUsed;
  for (int i = 0; i < 10; i++) {
    nv.Delete(at[i]);
    IndexDeleteVariable(U("Temp" + std::to_string(i)).c_str(), &kGuidA, Store(n));
  }
  // The ten released nodes wait on the free list. Ten additions then have to empty it before the
  // pool is touched, so PoolUsed ends where it was.
  EXPECT_EQ(gState.Store.Index.FreeCount, 10u);
  EXPECT_EQ(gState.Store.Index.Counted, 0u);
  for (int i = 0; i < 10; i++) {
    size_t r = nv.Add(U("New" + std::to_string(i)), kGuidA, Bytes("n"));
    Rescan(n);
    IndexAdd(nv.Data() + r, Store(n));
  }
  EXPECT_EQ(gState.Store.Index.PoolUsed, used);
  EXPECT_EQ(gState.Store.Index.FreeCount, 0u);
  for (int i = 0; i < 10; i++) {
    bool mustWalk = true;
    EXPECT_NE(IndexLookup(U("New" + std::to_string(i)).c_str(), &kGuidA, nullptr, nullptr, &mustWalk), nullptr);
    EXPECT_FALSE(Find(U("Temp" + std::to_string(i)), kGuidA).Exists);
  }
}

TEST_F(Lookup, ImageReplacedWithoutRebuildIsNeverReadThroughOldNodes) {
  auto old = std::make_unique<NvarImage>(8192);
  old->Add(u"Kept", kGuidA, Bytes("old"));
  old->Add(u"Dropped", kGuidA, Bytes("old"));
  uint32_t n = AddStore(*old, STORE_NON_VOLATILE);
  EnableIndex();
  // Allocated while the old image still exists, so the two cannot share addresses and an old node
  // cannot point into the new store by chance.
  NvarImage fresh(8192);
  fresh.Add(u"Kept", kGuidA, Bytes("new"));
  *Store(n) = fresh.Store(STORE_NON_VOLATILE);
  old.reset();  // the nodes now point into freed memory; ASan reports any read through them
  // Each old node has to be rejected by its address, without reading the record it points at.
  EXPECT_EQ(DataOf(Find(u"Kept", kGuidA)), "new");
  EXPECT_FALSE(Find(u"Dropped", kGuidA).Exists);
  IndexRebuild();
  bool mustWalk = true;
  EXPECT_NE(IndexLookup(u"Kept", &kGuidA, nullptr, nullptr, &mustWalk), nullptr);
}

// Random writes, deletes and rebuilds over three stores: the index-backed lookup must answer
// exactly as the walk does, with a small pool so that exhaustion and reuse happen too.
TEST_F(Lookup, IndexAgreesWithTheWalkUnderRandomWrites) {
  for (int round = 0; round < Rounds(); round++) {
    std::mt19937 rng(20261222 + round);
    ResetDriverState();
    NvarImage defaults(8192), nv(65536, 64), vol(32768);
    // Some names differ only in case, and some are the start of another, such as Long_Name_1 and
    // Long_Name_10. There are 14, the number passed to pick below.
    const char* names[] = {"A", "a", "Ab", "ab", "Boot0001", "Boot0002", "boot0001", "Zed", "zed", "Long_Name_1",
                           "Long_Name_2", "_x", "1", "Long_Name_10"};
    const EFI_GUID guids[] = {kGuidA, kGuidB};
    auto pick = [&](int n) { return (int)(rng() % n); };
    for (int i = 0; i < 8; i++) defaults.Add(U(names[pick(14)]), guids[pick(2)], Bytes("def"));
    bool defaultsFirst = round % 2;
    uint32_t d = 0, n = 0;
    if (defaultsFirst) {
      d = AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
      n = AddStore(nv, STORE_NON_VOLATILE | STORE_SHADOWED);
    } else {
      n = AddStore(nv, STORE_NON_VOLATILE);
      d = AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
    }
    uint32_t v = AddStore(vol, 0);
    (void)d;
    EnableIndex(56 * (4 + round % 8));
    for (int step = 0; step < 150; step++) {
      std::u16string name = U(names[pick(14)]);
      const EFI_GUID& guid = guids[pick(2)];
      uint32_t target = pick(3) == 0 ? v : n;
      NvarImage& image = target == v ? vol : nv;
      int action = pick(10);
      if (action < 5) {
        // Found before the new record is added and invalidated after it, so this store is back to
        // one live copy by the time the index is told.
        UINT8* old = FindInStore(name.c_str(), &guid, nullptr, Store(target));
        size_t at = image.Add(name, guid, Bytes("w"), {.Form = pick(4) ? NameForm::Auto : NameForm::Wide});
        if (old) old[9] &= (uint8_t)~NVAR_VALID;
        Rescan(target);
        IndexAddOrReplace(image.Data() + at, Store(target));
      } else if (action < 9) {
        UINT8* old = FindInStore(name.c_str(), &guid, nullptr, Store(target));
        if (old) {
          old[9] &= (uint8_t)~NVAR_VALID;
          IndexDeleteVariable(name.c_str(), &guid, Store(target));
        }
      } else {
        IndexRebuild();
      }
      for (const char* q : names) {
        for (const EFI_GUID& g : guids) {
          Found withIndex = Find(U(q), g);
          // With ActiveIndex null the same call can only walk. The index is put back before the
          // comparisons, so the next query uses it again.
          NameIndex* saved = gState.Store.ActiveIndex;
          gState.Store.ActiveIndex = nullptr;
          Found walked = Find(U(q), g);
          gState.Store.ActiveIndex = saved;
          ASSERT_EQ(withIndex.Exists, walked.Exists) << q << " step " << step;
          ASSERT_EQ(withIndex.First, walked.First) << q << " step " << step;
          ASSERT_EQ(withIndex.Last, walked.Last) << q;
          ASSERT_EQ(withIndex.Store, walked.Store) << q;
          ASSERT_EQ(withIndex.NameSize, walked.NameSize) << q;
          ASSERT_EQ(withIndex.WFirst, walked.WFirst) << q;
          ASSERT_EQ(withIndex.WStore, walked.WStore) << q;
        }
      }
    }
  }
}

}  // namespace
