/*
 * Checks the enumeration of variable names over hand-built store images: the order of results,
 * hidden copies, buffer sizes, rejected input and writes between calls. A test fills NvarImage
 * objects, registers them in lookup order with AddStore and then steps through the names by
 * passing the last name and GUID back in. Two pieces of state outlive a call, the set's
 * EnumStoreIndex and each store's EnumCursor, and several tests move them deliberately to show
 * that the caller's name and GUID decide where the walk resumes. The last test compares whole
 * enumerations of random stores with a simple model built from the record walk and FindInStore.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/nvar_builder.h"
#include "store/enumerate.h"
#include "store/index.h"
#include "store/records.h"
#include "store/walk.h"
#include "store_fixture.h"

using namespace nvt;
using storetest::kGuidA;
using storetest::kGuidB;
using storetest::Rounds;
using storetest::U;

namespace {

using Entry = std::pair<std::u16string, EFI_GUID>;

class Enumerate : public storetest::StoreSetFixture {
 protected:
  // One step over all registered stores, using the shared EnumStoreIndex as the driver state holds
  // it. Size is in bytes, goes in as the room in Name and comes back as the bytes needed, so it
  // must not exceed twice the length of the vector.
  EFI_STATUS Next(std::vector<CHAR16>& Name, UINTN* Size, EFI_GUID* Guid, bool RuntimeOnly = false) {
    StoreSet& set = gState.Store.Set;
    return NextNameAllStores(Size, Name.data(), Guid, set.StoreCount, set.Stores, &set.EnumStoreIndex, RuntimeOnly);
  }
  // The usual caller loop: start empty, pass every returned name back.
  std::vector<Entry> All(bool RuntimeOnly = false) {
    // Besides collecting the names, the loop checks what each call leaves behind, so every test
    // that uses it also covers the returned size and the reset at the end.
    std::vector<Entry> out;
    std::vector<CHAR16> name(512, 0);
    EFI_GUID guid{};
    // The bound turns an enumeration that circles into a test failure instead of a hang.
    for (int guard = 0; guard < 100000; guard++) {
      // Set again for each call, because the previous one replaced it with the size of its own
      // name; a longer name would then not fit.
      UINTN size = name.size() * 2;
      EFI_STATUS status = Next(name, &size, &guid, RuntimeOnly);
      if (status == EFI_NOT_FOUND) {
        // The end empties the name and resets the position, so the same buffer would start a new
        // enumeration.
        EXPECT_EQ(name[0], 0);
        EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 0u);
        return out;
      }
      EXPECT_EQ(status, EFI_SUCCESS);
      if (status != EFI_SUCCESS) return out;
      // The returned size counts the terminator: "One" takes (3 + 1) * 2 = 8 bytes.
      EXPECT_EQ(size, (std::u16string(name.data()).size() + 1) * 2);
      out.push_back({std::u16string(name.data()), guid});
    }
    ADD_FAILURE() << "enumeration does not end";
    return out;
  }
  // The default 64 units are the 128 bytes that callers pass as size. S must be shorter than
  // Units, since the copy is not bounded and the zero behind it is the terminator.
  static std::vector<CHAR16> Buffer(const std::u16string& S, size_t Units = 64) {
    std::vector<CHAR16> b(Units, 0);
    std::copy(S.begin(), S.end(), b.begin());
    return b;
  }
};

TEST_F(Enumerate, OrderAcrossStoresAndPositions) {
  NvarImage nv(8192, 64), vol(4096);
  nv.Add(u"One", kGuidA, Bytes("1"));
  nv.Delete(nv.Add(u"Dead", kGuidA, Bytes("x")));
  // The inline GUID sits in the record itself, not in a slot, and must come back the same way.
  // "Dead" before it must leave no gap in the walk.
  nv.Add(u"Two", kGuidB, Bytes("2"), {.GuidInline = true});
  vol.Add(u"Three", kGuidA, Bytes("3"));
  AddStore(nv, STORE_NON_VOLATILE);
  AddStore(vol, 0);
  EXPECT_EQ(All(), (std::vector<Entry>{{u"One", kGuidA}, {u"Two", kGuidB}, {u"Three", kGuidA}}));

  // An empty name gives the first variable of the first store that has one.
  ResetDriverState();
  NvarImage empty(4096, 64);
  AddStore(empty, STORE_NON_VOLATILE);
  AddStore(vol, 0);
  gState.Store.Set.EnumStoreIndex = 1;
  auto name = Buffer(u"");
  UINTN size = 128;
  EFI_GUID guid{};
  ASSERT_EQ(Next(name, &size, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name.data()), u"Three");
  EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 1u);
  // Name and GUID still hold "Three", the last variable, so this step finds the end and must clear
  // the name, the cursor and the shared position.
  ASSERT_EQ(Next(name, &size, &guid), EFI_NOT_FOUND);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(Store(1)->EnumCursor, nullptr);
  EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 0u);
}

TEST_F(Enumerate, ShadowedCopiesAreReturnedOnce) {
  // In either order the copy in the earlier store is the one listed, at that store's place. With
  // defaults first, "Both" therefore comes before "DefOnly" and is left out when the non-volatile
  // store is walked.
  struct Case {
    bool DefaultsFirst;
    std::vector<Entry> Expected;
  } cases[] = {
      {true, {{u"Both", kGuidA}, {u"DefOnly", kGuidA}, {u"NvOnly", kGuidA}}},
      {false, {{u"NvOnly", kGuidA}, {u"Both", kGuidA}, {u"DefOnly", kGuidA}}},
  };
  for (const Case& c : cases) {
    for (bool index : {false, true}) {
      // Drops the stores of the previous pass before new images are built, since a store reads the
      // image's own bytes.
      ResetDriverState();
      NvarImage nv(8192, 64), defaults(2048), vol(2048);
      nv.Add(u"NvOnly", kGuidA, Bytes("n"));
      nv.Add(u"Both", kGuidA, Bytes("n"));
      defaults.Add(u"Both", kGuidA, Bytes("d"));
      defaults.Add(u"DefOnly", kGuidA, Bytes("d"));
      if (c.DefaultsFirst) {
        AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
        AddStore(nv, STORE_NON_VOLATILE | STORE_SHADOWED);
      } else {
        AddStore(nv, STORE_NON_VOLATILE);
        AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
      }
      AddStore(vol, 0);
      if (index) EnableIndex();
      EXPECT_EQ(All(), c.Expected) << c.DefaultsFirst << index;
    }
  }
}

TEST_F(Enumerate, BufferTooSmallLeavesTheNameAsItWas) {
  NvarImage nv(4096), vol(4096);
  nv.Add(u"First", kGuidA, Bytes("1"));
  nv.Add(u"TenLetters", kGuidA, Bytes("2"));
  vol.Add(u"AlsoTenLet", kGuidB, Bytes("3"));
  AddStore(nv, STORE_NON_VOLATILE);
  AddStore(vol, 0);
  // Within a store.
  auto name = Buffer(u"First");
  EFI_GUID guid = kGuidA;
  UINTN size = 4;
  EXPECT_EQ(Next(name, &size, &guid), EFI_BUFFER_TOO_SMALL);
  // "TenLetters" needs (10 + 1) * 2 = 22 bytes.
  EXPECT_EQ(size, 22u);
  // Name and GUID together are the caller's position. If a failed call changed them, the retry
  // with a larger buffer would skip a variable or be refused.
  EXPECT_EQ(std::u16string(name.data()), u"First");
  EXPECT_EQ(guid, kGuidA);
  // Across the move to the next store, where the name was emptied on the way.
  name = Buffer(u"TenLetters");
  size = 4;
  EXPECT_EQ(Next(name, &size, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(std::u16string(name.data()), u"TenLetters");
  EXPECT_EQ(guid, kGuidA);
  // Exactly the reported size must be enough for the retry.
  size = 22;
  EXPECT_EQ(Next(name, &size, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name.data()), u"AlsoTenLet");
  EXPECT_EQ(guid, kGuidB);
  EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 1u);
}

TEST_F(Enumerate, UnknownNamesAndRuntimeRules) {
  NvarImage nv(4096), vol(4096);
  nv.Add(u"Boot", kGuidA, Bytes("1"));
  nv.Add(u"Run1", kGuidA, Bytes("2"), {.ExtraFlags = NVAR_RUNTIME});
  nv.Add(u"Boot2", kGuidA, Bytes("3"));
  vol.Add(u"Run2", kGuidA, Bytes("4"), {.ExtraFlags = NVAR_RUNTIME});
  AddStore(nv, STORE_NON_VOLATILE);
  AddStore(vol, 0);
  gState.Store.Set.EnumStoreIndex = 1;
  auto name = Buffer(u"Nowhere");
  EFI_GUID guid = kGuidA;
  UINTN size = 128;
  // A name no store holds cannot be resumed from. The call fails without touching the name, but
  // puts the shared position back to the first store.
  EXPECT_EQ(Next(name, &size, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 0u);
  EXPECT_EQ(std::u16string(name.data()), u"Nowhere");
  name = Buffer(u"Boot");
  guid = kGuidB;  // right name, wrong GUID
  EXPECT_EQ(Next(name, &size, &guid), EFI_INVALID_PARAMETER);
  name = Buffer(u"Boot");
  guid = kGuidA;
  // "Boot" exists but lacks NVAR_RUNTIME, so for a runtime caller it is as unknown as a name that
  // was never written.
  EXPECT_EQ(Next(name, &size, &guid, true), EFI_INVALID_PARAMETER);
  EXPECT_EQ(All(true), (std::vector<Entry>{{u"Run1", kGuidA}, {u"Run2", kGuidA}}));
  // A size of zero shows that a null pointer or an unknown name is reported before the lack of
  // room.
  UINTN none = 0;
  EXPECT_EQ(NextNameAllStores(nullptr, name.data(), &guid, 2, gState.Store.Set.Stores, nullptr, false),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextNameAllStores(&none, nullptr, &guid, 2, gState.Store.Set.Stores, nullptr, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextNameAllStores(&none, name.data(), nullptr, 2, gState.Store.Set.Stores, nullptr, false),
            EFI_INVALID_PARAMETER);
  // Without stores every name is unknown.
  EXPECT_EQ(NextNameAllStores(&none, name.data(), &guid, 0, gState.Store.Set.Stores, nullptr, false),
            EFI_INVALID_PARAMETER);
}

TEST_F(Enumerate, MovedPositionDoesNotSkipTheStoreThatReturnedTheName) {
  // "Shared" lives in the non-volatile store and in the StdDefaults store after it. Another
  // caller leaves the shared position on the defaults store; resuming from "Shared" must still
  // return the rest of the non-volatile store.
  for (bool index : {false, true}) {
    ResetDriverState();
    NvarImage nv(8192, 64), defaults(2048), vol(2048);
    nv.Add(u"Shared", kGuidA, Bytes("n"));
    nv.Add(u"After1", kGuidA, Bytes("n"));
    nv.Add(u"After2", kGuidA, Bytes("n"));
    defaults.Add(u"Shared", kGuidA, Bytes("d"));
    defaults.Add(u"DefOnly", kGuidA, Bytes("d"));
    AddStore(nv, STORE_NON_VOLATILE);
    AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
    AddStore(vol, 0);
    if (index) EnableIndex();
    // The other caller: enumerates into the defaults store.
    auto other = Buffer(u"After2");
    EFI_GUID otherGuid = kGuidA;
    UINTN size = 128;
    // Behind "After2" the non-volatile store ends, and the defaults copy of "Shared" is hidden, so
    // the step lands on "DefOnly" and leaves the position at 1.
    ASSERT_EQ(Next(other, &size, &otherGuid), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(other.data()), u"DefOnly");
    EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 1u);
    // This caller resumes from "Shared", which it got from the non-volatile store.
    auto name = Buffer(u"Shared");
    EFI_GUID guid = kGuidA;
    size = 128;
    // Looking for "Shared" from position 1 onwards would match the hidden defaults copy and go on
    // with "DefOnly", losing "After1" and "After2".
    ASSERT_EQ(Next(name, &size, &guid), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name.data()), u"After1");
    EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 0u);
  }
  // Defaults first: the non-volatile copy of "Shared" is hidden, so a position moved into
  // the non-volatile store sends the caller back to the defaults store.
  for (bool index : {false, true}) {
    ResetDriverState();
    NvarImage defaults(2048), nv(8192, 64), vol(2048);
    defaults.Add(u"Shared", kGuidA, Bytes("d"));
    defaults.Add(u"DefNext", kGuidA, Bytes("d"));
    nv.Add(u"NvFirst", kGuidA, Bytes("n"));
    nv.Add(u"Shared", kGuidA, Bytes("n"));
    nv.Add(u"NvLast", kGuidA, Bytes("n"));
    AddStore(defaults, STORE_DEFAULTS_FLAGS, false);
    AddStore(nv, STORE_NON_VOLATILE | STORE_SHADOWED);
    AddStore(vol, 0);
    if (index) EnableIndex();
    auto other = Buffer(u"DefNext");
    EFI_GUID otherGuid = kGuidA;
    UINTN size = 128;
    ASSERT_EQ(Next(other, &size, &otherGuid), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(other.data()), u"NvFirst");
    auto name = Buffer(u"Shared");
    EFI_GUID guid = kGuidA;
    size = 128;
    // Resuming behind the hidden copy in the non-volatile store would return "NvLast" and lose
    // "DefNext".
    ASSERT_EQ(Next(name, &size, &guid), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name.data()), u"DefNext");
    EXPECT_EQ(gState.Store.Set.EnumStoreIndex, 0u);
  }
}

TEST_F(Enumerate, WritesBetweenCallsKeepTheWalkGoing) {
  NvarImage nv(8192);
  nv.Add(u"A", kGuidA, Bytes("1"));
  size_t b = nv.Add(u"B", kGuidA, Bytes("2"));
  nv.Add(u"C", kGuidA, Bytes("3"));
  uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
  auto name = Buffer(u"");
  EFI_GUID guid{};
  UINTN size = 128;
  ASSERT_EQ(Next(name, &size, &guid), EFI_SUCCESS);  // A
  // Size is still the 4 bytes returned for "A", which is just enough for "B" and its terminator.
  ASSERT_EQ(Next(name, &size, &guid), EFI_SUCCESS);  // B
  EXPECT_EQ(std::u16string(name.data()), u"B");
  // A name deleted after it was returned stays a valid position, unlike one that never existed,
  // which gives EFI_INVALID_PARAMETER.
  nv.Delete(b);  // deleted after it was returned: the walk goes on behind it
  nv.Add(u"D", kGuidA, Bytes("4"));
  VariableStore* s = Store(n);
  // D was added to the image directly, so the store must scan for its new end. The cursor is put
  // back afterwards so that the next step starts from where the walk stood at B.
  UINT8* cursor = s->EnumCursor;
  ScanRecordEnd(s);  // picks up D; keeps the cursor
  s->EnumCursor = cursor;
  size = 128;
  ASSERT_EQ(Next(name, &size, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name.data()), u"C");
  size = 128;
  ASSERT_EQ(Next(name, &size, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name.data()), u"D");
  // A stale cursor (another image) costs a walk, never a wrong answer.
  NvarImage elsewhere(4096);
  elsewhere.Add(u"D", kGuidA, Bytes("x"));
  // The other image has a D of its own, so a matching name there does not prove that the cursor
  // belongs to this store. D is the last variable of this one.
  s->EnumCursor = elsewhere.Data();
  size = 128;
  EXPECT_EQ(Next(name, &size, &guid), EFI_NOT_FOUND);
}

TEST_F(Enumerate, RecordsThatCannotBeNamedAreSkipped) {
  NvarImage nv(2048);
  nv.Add(u"Good1", kGuidA, Bytes("1"));
  size_t unterminated = nv.Add(u"Bad", kGuidA, {});
  // The 16-bit record size is at offset 4. Without data the record ends with the name's
  // terminator, so overwriting its last byte leaves a name with no end inside the record.
  nv.Put8(unterminated + ReadU16(nv.Data() + unterminated + 4) - 1, 'x');
  // GUID slots count down from the end of the store, 16 bytes each. Slot 250 would start 16 * 251
  // = 4016 bytes below the end of a 2048-byte store, which is outside it.
  nv.Add(u"FarGuid", kGuidA, {}, {.GuidIndex = 250});
  nv.Add(u"Good2", kGuidA, Bytes("2"));
  AddStore(nv, STORE_NON_VOLATILE);
  EXPECT_EQ(All(), (std::vector<Entry>{{u"Good1", kGuidA}, {u"Good2", kGuidA}}));
}

TEST_F(Enumerate, OneStoreEnumeration) {
  NvarImage nv(4096);
  nv.Add(u"X", kGuidA, Bytes("1"), {.ExtraFlags = NVAR_RUNTIME});
  // The first character does not fit in one byte, so this name covers the two-byte form, while "X"
  // covers the short one.
  nv.Add(u"\u4e2dY", kGuidB, Bytes("2"));
  uint32_t n = AddStore(nv, STORE_NON_VOLATILE);
  auto name = Buffer(u"");
  EFI_GUID guid{};
  std::vector<Entry> got;
  for (;;) {
    UINTN size = 128;
    // Works on a single store and takes no store index; its progress is kept in that store's
    // EnumCursor, which is null again at the end.
    EFI_STATUS status = NextNameInStore(&size, name.data(), &guid, Store(n));
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      break;
    }
    got.push_back({std::u16string(name.data()), guid});
  }
  EXPECT_EQ(got, (std::vector<Entry>{{u"X", kGuidA}, {u"\u4e2dY", kGuidB}}));
  EXPECT_EQ(Store(n)->EnumCursor, nullptr);
}

// Random stores in every order the build can produce, with repeated names in either form: the
// caller loop returns exactly the visible variables, each once, in store and address order, with
// and without the index.
TEST_F(Enumerate, FullEnumerationMatchesAModel) {
  // Pairs that differ only in case, in the last character or by one added character are separate
  // variables and must not hide each other.
  const char* names[] = {"A", "a", "Boot0001", "boot0001", "Lang", "Lang\u00e9", "Long_Name_1", "Long_Name_2", "Z", "_"};
  const EFI_GUID guids[] = {kGuidA, kGuidB};
  for (int round = 0; round < Rounds(12, 400); round++) {
    // The seed depends on the round alone, so the round number in a failure message is enough to
    // repeat it.
    std::mt19937 rng(7000 + round);
    auto pick = [&](int n) { return (int)(rng() % n); };
    ResetDriverState();
    NvarImage mfg(2048), std(2048), nv(16384, 64), vol(4096);
    auto fill = [&](NvarImage& image, int count) {
      for (int i = 0; i < count; i++) {
        std::string n = names[pick(10)];
        // In a narrow string the accented letter can take several bytes, so its UTF-16 form is
        // written out rather than converted.
        std::u16string u = n == "Lang\u00e9" ? u"Lang\u00e9" : U(n);
        RecordOptions o;
        o.ExtraFlags = pick(2) ? NVAR_RUNTIME : 0;
        // One record in five is forced into the two-byte form, so the same name can occur in both
        // forms and must still count as one variable.
        o.Form = pick(5) ? NameForm::Auto : NameForm::Wide;
        size_t at = image.Add(u, guids[pick(2)], Bytes("v"), o);
        if (pick(5) == 0) image.Delete(at);
      }
    };
    fill(mfg, pick(6));
    fill(std, pick(6));
    fill(nv, pick(12));
    fill(vol, pick(6));
    // The orders are nv, std, vol for 0; std, nv, vol for 1; and mfg, nv, std, vol for 2. The
    // non-volatile store is shadowed whenever a defaults store precedes it.
    int mode = round % 3;  // 0 plain, 1 defaults first, 2 manufacturing
    if (mode == 2) AddStore(mfg, STORE_DEFAULTS_FLAGS, false);
    if (mode == 1) AddStore(std, STORE_DEFAULTS_FLAGS, false);
    AddStore(nv, STORE_NON_VOLATILE | (mode ? STORE_SHADOWED : 0));
    if (mode != 1) AddStore(std, STORE_DEFAULTS_FLAGS, false);
    AddStore(vol, 0);
    bool runtimeOnly = pick(3) == 0;

    std::vector<Entry> model;
    StoreSet& set = gState.Store.Set;
    for (uint32_t s = 0; s < set.StoreCount; s++) {
      VariableStore* store = &set.Stores[s];
      for (UINT8* r = FirstLiveRecord(store); r; r = NextLiveRecord(r, store)) {
        // Byte 9 of a record holds its flags. The filter applies to the record itself, while the
        // lookups below ignore it: a runtime copy behind a boot-only one of the same name stays
        // hidden and neither is listed.
        if (runtimeOnly && !(r[9] & NVAR_RUNTIME)) continue;
        UINTN chars = 0;
        ASSERT_TRUE(RecordNameSize(r, nullptr, &chars));
        std::u16string name;
        for (UINTN i = 0; i < chars; i++) name += RecordNameChar(r, i);
        const EFI_GUID* g = RecordGuid(r, store);
        // A later live record of a name (damage) is not a variable of its own.
        bool hidden = FindInStore(name.c_str(), g, nullptr, store) != r;
        // Only a shadowed store gives way to earlier ones; a name in any of them hides this
        // record.
        if (store->StoreFlags & STORE_SHADOWED)
          for (uint32_t e = 0; e < s && !hidden; e++) hidden = FindInStore(name.c_str(), g, nullptr, &set.Stores[e]);
        if (!hidden) model.push_back({name, storetest::GuidAt(g)});
      }
    }
    EXPECT_EQ(All(runtimeOnly), model) << "round " << round;
    // The argument runs from 56 to 1120 in steps of 56 and then starts over; the result must be
    // the same for each value.
    EnableIndex(56 * (1 + round % 20));
    EXPECT_EQ(All(runtimeOnly), model) << "round " << round << " with index";
  }
}

}  // namespace
