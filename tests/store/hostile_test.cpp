// Stores of arbitrary bytes: every walk, read, lookup and enumeration stays inside the store.
// Each image is its own heap allocation of exactly its size, so that ASan catches any read
// outside it.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/nvar_builder.h"
#include "platform/guids.h"
#include "store/enumerate.h"
#include "store/index.h"
#include "store/lookup.h"
#include "store/records.h"
#include "store/walk.h"
#include "store_fixture.h"

using namespace nvt;
using storetest::kGuidA;
using storetest::Rounds;

namespace {

// A heap buffer of N bytes. For N == 0 one byte is allocated while Size stays 0, and the stores
// take their size from Size, so an empty store is a real case here.
struct Blob {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size;
  explicit Blob(size_t N) : Bytes(new uint8_t[N ? N : 1]), Size(N) {}
};

// Mostly record-shaped garbage: headers with random fields, so the deep paths are reached.
void FillHostile(Blob& B, std::mt19937& Rng, int Kind) {
  auto byte = [&] { return (uint8_t)Rng(); };
  // Kind 0 is pure noise and ends here. The other kinds start as erased flash, 0xFF throughout,
  // and get records laid over it.
  for (size_t i = 0; i < B.Size; i++) B.Bytes[i] = Kind == 0 ? byte() : 0xFF;
  if (Kind == 0) return;
  size_t at = 0;
  while (at + NVAR_HEADER_SIZE <= B.Size) {
    uint8_t* r = &B.Bytes[at];
    uint16_t size;
    // One size in six is any 16-bit value, one ends at the end of the blob or one or two bytes
    // past it, and the other four are small, so that many records can follow.
    switch (Rng() % 6) {
      case 0: size = (uint16_t)Rng(); break;
      case 1: size = (uint16_t)(B.Size - at + Rng() % 3); break;
      default: size = (uint16_t)(NVAR_MIN_SIZE + Rng() % 40);
    }
    WriteU32(r, Rng() % 8 ? NVAR_SIGNATURE : (uint32_t)Rng());
    WriteU16(r + 4, size);
    uint32_t next = Rng() % 3 ? NVAR_NEXT_NONE : (Rng() % 2 ? (uint32_t)(Rng() % 200) : (uint32_t)Rng() & 0xFFFFFF);
    WriteU24(r + 6, next);
    r[9] = Rng() % 4 ? (uint8_t)(NVAR_VALID | (Rng() & 0x7F)) : byte();
    // The size field may claim more than is left, so the fill stops at the end of the blob: size
    // 5000 with 100 bytes left fills up to byte 100.
    size_t body = size < B.Size - at ? size : B.Size - at;
    for (size_t i = NVAR_HEADER_SIZE; i < body; i++) {
      // Short names and plenty of terminators.
      uint32_t roll = Rng() % 8;
      r[i] = roll < 2 ? 0 : roll < 5 ? (uint8_t)('A' + Rng() % 4) : byte();
    }
    // The extension size is the last two bytes of a record, so it is written only when the record
    // ends inside the blob. With size >= 12 it starts at offset 10 or later and leaves the header
    // as it is.
    if ((r[9] & NVAR_EXT_HEADER) && size <= body && size >= 12) {
      uint16_t ext = Rng() % 4 ? (uint16_t)(3 + Rng() % 20) : (uint16_t)Rng();
      WriteU16(r + size - 2, ext);
    }
    // Kind 2 stops after a record with one chance in five, which leaves an erased tail behind the
    // records.
    if (Kind == 2 && Rng() % 5 == 0) break;
    // A size below the minimum, even 0, still moves forward, so the loop ends.
    at += size >= NVAR_MIN_SIZE ? size : NVAR_MIN_SIZE;
  }
}

// The order of the tests matters: N <= Size comes before Size - N, which would wrap otherwise.
// With Size 100 and N 16 the last good offset is 84. N 0 is accepted even at the very end of the
// store.
bool Inside(const UINT8* P, UINTN N, const VariableStore* S) {
  uintptr_t p = (uintptr_t)P, base = (uintptr_t)S->Base;
  return p >= base && N <= S->Size && p - base <= S->Size - N;
}

std::u16string NameOf(const UINT8* R) {
  UINTN chars = 0;
  std::u16string n;
  if (RecordNameSize(R, nullptr, &chars))
    for (UINTN i = 0; i < chars; i++) n += RecordNameChar(R, i);
  return n;
}

// Everything a reader does with one store, checking that results stay inside it.
void Exercise(VariableStore* S, std::vector<std::pair<std::u16string, EFI_GUID>>& Names) {
  ASSERT_TRUE((uintptr_t)S->RecordEnd >= (uintptr_t)S->Base && (uintptr_t)S->RecordEnd <= (uintptr_t)S->Base + S->Size);
  // The ASSERT macros return from this function alone, so a caller that must stop looks at
  // HasFatalFailure afterwards. The step cap turns a walk that never ends into a failure.
  int steps = 0;
  for (UINT8* r = FirstLiveRecord(S); r != nullptr; r = NextRecord(r, S)) {
    ASSERT_LT(++steps, 100000);
    ASSERT_TRUE(Inside(r, RecordSize(r), S));
    ASSERT_TRUE(IsValidRecord(r, S));
    UINT8* last = LastRecordOfChain(r, S);
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(Inside(last, RecordSize(last), S));
    UINTN nameSize = 0;
    RecordNameSize(r, &nameSize, nullptr);
    UINTN dataSize = 0;
    UINT8* data = RecordData(r, nameSize, S, &dataSize);
    if (data) ASSERT_TRUE(Inside(data, dataSize, S));
    // A wrong name size must not take the data outside either.
    data = RecordData(r, 0xFFFF, S, &dataSize);
    if (data) ASSERT_TRUE(Inside(data, dataSize, S));
    uint8_t buffer[64];
    UINTN size = sizeof buffer;
    UINT32 attributes;
    (void)ReadRecordData(r, nameSize, &attributes, &size, buffer, S);
    (void)RecordAttributes(r, S, &attributes);
    (void)RecordChecksum(r);
    const EFI_GUID* g = RecordGuid(r, S);
    if (g) ASSERT_TRUE(Inside((const UINT8*)g, 16, S));
    (void)SameVariable(r, S, FirstLiveRecord(S), S);
    // Only live records with a GUID and a name are collected, since these are the ones a lookup by
    // name can be held to.
    if (IsLiveRecord(r, S) && g && nameSize) Names.push_back({NameOf(r), storetest::GuidAt(g)});
  }
  UINT8* n = NextLiveRecord(S->FirstRecord, S);
  if (n) ASSERT_TRUE(IsLiveRecord(n, S));
}

class Hostile : public storetest::StoreSetFixture {};

TEST_F(Hostile, ArbitraryBytesStayInsideEveryStore) {
  for (int round = 0; round < Rounds(150, 5000); round++) {
    // The seed depends on the round alone, so a failing round can be repeated without the ones
    // before it.
    std::mt19937 rng(90000 + round);
    // The store set still points at the blobs of the previous round, which are freed by now.
    // Starting again from no stores also makes Stores[1] the non-volatile store, as the calls
    // below assume.
    ResetDriverState();
    Blob defaults(rng() % 600), nv(rng() % 5000), vol(rng() % 2000);
    // Adding 0, 1 and 2 before the % 3 gives each round one store of every kind, and moves the
    // kinds among the stores from round to round.
    FillHostile(defaults, rng, round % 3);
    FillHostile(nv, rng, (round + 1) % 3);
    FillHostile(vol, rng, (round + 2) % 3);
    StoreSet& set = gState.Store.Set;
    auto add = [&](Blob& B, uint8_t Flags, uint32_t Header) {
      VariableStore& s = set.Stores[set.StoreCount++];
      s.Base = B.Bytes.get();
      s.Size = B.Size;
      s.HeaderSize = Header;
      s.StoreFlags = Flags;
      InitStore(&s);
      if (!(Flags & STORE_READ_ONLY)) ScanRecordEnd(&s);
    };
    add(defaults, STORE_DEFAULTS_FLAGS, 0);
    add(nv, STORE_NON_VOLATILE | STORE_SHADOWED, rng() % 3 ? (uint32_t)(rng() % 100) : (uint32_t)rng());
    add(vol, 0, 0);

    std::vector<std::pair<std::u16string, EFI_GUID>> names = {{u"A", kGuidA}, {u"", kGuidA}, {u"AB", kGuidA}};
    for (uint32_t i = 0; i < set.StoreCount; i++) Exercise(&set.Stores[i], names);
    if (HasFatalFailure()) return;

    std::vector<uint64_t> pool(64 * 7 / 8 + 1);
    for (int withIndex = 0; withIndex < 2; withIndex++) {
      if (withIndex) {
        ASSERT_TRUE(IndexEnable(pool.data(), 56 * 7));
        IndexRebuild();
      }
      for (auto& [name, guid] : names) {
        UINTN nameSize = 0;
        UINT8 *first, *last, *wFirst, *wLast;
        VariableStore *store, *wStore;
        if (FindVariable(name.c_str(), &guid, &nameSize, &first, &last, &store, &wFirst, &wLast, &wStore)) {
          ASSERT_TRUE(Inside(first, RecordSize(first), store));
          ASSERT_TRUE(Inside(last, RecordSize(last), store));
          uint8_t buffer[32];
          UINTN size = sizeof buffer;
          (void)ReadRecordData(last, nameSize, nullptr, &size, buffer, store);
        }
        UINTN size = 8;
        uint8_t buffer[8];
        (void)ReadFromStore(name.c_str(), &guid, nullptr, &size, buffer, &set.Stores[1], nullptr);
      }
      // The caller loop ends, whatever the bytes.
      std::vector<CHAR16> buffer(300, 0);
      EFI_GUID guid{};
      int calls = 0;
      // The name and GUID returned by one call are the starting point of the next, while size must
      // be set to the full buffer each time. A status other than success ends the loop, and the
      // cap catches a cycle.
      for (;; calls++) {
        ASSERT_LT(calls, 20000);
        UINTN size = buffer.size() * 2;
        EFI_STATUS status =
            NextNameAllStores(&size, buffer.data(), &guid, set.StoreCount, set.Stores, &set.EnumStoreIndex, round % 2);
        if (status != EFI_SUCCESS) break;
      }
      if (withIndex)
        for (auto& [name, g] : names) IndexDeleteVariable(name.c_str(), &g, &set.Stores[1]);
    }
    // Defaults views cut out of garbage.
    VariableStore view{};
    if (StoreFromVariable(u"StdDefaults", &set.Stores[1], &view)) {
      ASSERT_TRUE(Inside(view.Base, view.Size, &set.Stores[1]));
      Exercise(&view, names);
    }
  }
}

// Damage of one to eight bytes to a well-formed image reaches other paths than noise does, because
// records around it can still be read.
TEST_F(Hostile, MutatedGoodImagesStayInside) {
  NvarImage good(3000, 24);
  for (int i = 0; i < 20; i++) {
    RecordOptions o;
    o.ExtraFlags = (uint8_t)((i % 3 == 0 ? NVAR_RUNTIME : 0) | (i % 5 == 0 ? NVAR_AUTH_WRITE : 0));
    if (i % 5 == 0) o.Ext = std::vector<uint8_t>(NVAR_EXT_SIZE_TIME_FIRST, 0x20);
    o.GuidInline = i % 4 == 0;
    size_t at = good.Add(u"Var" + std::u16string(1, u'A' + i), nvt::MakeGuid(i % 3), Bytes("payload"), o);
    if (i % 6 == 1) good.Append(at, Bytes("more"));
    if (i % 7 == 2) good.Delete(at);
  }
  NvarImage defaults(700);
  defaults.Add(u"VarB", nvt::MakeGuid(1), Bytes("d"));
  // A whole image is stored as the data of StdDefaults, so that StoreFromVariable can cut a second
  // store out of the damaged one.
  good.Add(u"StdDefaults", DefaultsVariableGuid, defaults.Bytes);
  for (int round = 0; round < Rounds(300, 20000); round++) {
    std::mt19937 rng(5000 + round);
    ResetDriverState();
    Blob image(good.Size());
    std::memcpy(image.Bytes.get(), good.Data(), good.Size());
    for (int m = 0, count = 1 + rng() % 8; m < count; m++) {
      // Offsets stay below End, so the hits fall on the 24 header bytes and the records rather
      // than on the free space behind them.
      size_t at = rng() % good.End;
      switch (rng() % 4) {
        case 0: image.Bytes[at] = (uint8_t)rng(); break;
        case 1: image.Bytes[at] ^= (uint8_t)(1u << (rng() % 8)); break;
        case 2: image.Bytes[at] = 0xFF; break;
        default: image.Bytes[at] = 0; break;
      }
    }
    StoreSet& set = gState.Store.Set;
    VariableStore& s = set.Stores[set.StoreCount++];
    s.Base = image.Bytes.get();
    s.Size = image.Size;
    s.HeaderSize = 24;
    s.StoreFlags = STORE_NON_VOLATILE;
    InitStore(&s);
    ScanRecordEnd(&s);
    VariableStore view{};
    if (StoreFromVariable(u"StdDefaults", &s, &view)) set.Stores[set.StoreCount++] = view;
    std::vector<std::pair<std::u16string, EFI_GUID>> names;
    for (uint32_t i = 0; i < set.StoreCount; i++) Exercise(&set.Stores[i], names);
    if (HasFatalFailure()) return;
    std::vector<uint64_t> pool(INDEX_POOL_SIZE / 8);
    ASSERT_TRUE(IndexEnable(pool.data(), INDEX_POOL_SIZE));
    IndexRebuild();
    for (auto& [name, guid] : names) {
      UINTN nameSize = 0;
      UINT8* first = nullptr;
      VariableStore* store = nullptr;
      // Unlike in the test of arbitrary bytes, a miss is a failure here: the names come from live
      // records of these stores. Another record of the same name may answer, so the bounds checked
      // are those of the returned store.
      ASSERT_TRUE(FindVariable(name.c_str(), &guid, &nameSize, &first, nullptr, &store, nullptr, nullptr, nullptr));
      ASSERT_TRUE(Inside(first, RecordSize(first), store));
    }
    std::vector<CHAR16> buffer(64, 0);
    EFI_GUID guid{};
    for (int calls = 0;; calls++) {
      ASSERT_LT(calls, 1000);
      UINTN size = buffer.size() * 2;
      if (NextNameAllStores(&size, buffer.data(), &guid, set.StoreCount, set.Stores, &set.EnumStoreIndex, false) !=
          EFI_SUCCESS)
        break;
    }
  }
}

TEST_F(Hostile, OddDescriptorSizes) {
  // Stores smaller than a GUID slot, or with a header larger than the store.
  for (size_t size : {0, 1, 9, 10, 15, 16, 17, 26}) {
    for (uint32_t header : {0u, 8u, 100u, 0xFFFFFFFFu}) {
      Blob b(size);
      // From size 6 on, the size field at offset 4 reads 0x0B0B, which is 2827 and beyond every
      // store here.
      for (size_t i = 0; i < size; i++) b.Bytes[i] = i < 4 ? "NVAR"[i] : 0x0B;
      VariableStore s{};
      s.Base = b.Bytes.get();
      s.Size = size;
      s.HeaderSize = header;
      s.StoreFlags = STORE_NON_VOLATILE;
      InitStore(&s);
      ScanRecordEnd(&s);
      std::vector<std::pair<std::u16string, EFI_GUID>> names;
      Exercise(&s, names);
      EXPECT_EQ(FindInStore(u"A", &kGuidA, nullptr, &s), nullptr);
    }
  }
}

}  // namespace
