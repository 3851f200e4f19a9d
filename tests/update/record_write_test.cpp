// Record writing: record layout, GUID slots, name forms, size and space rules, continuations,
// deletion, copies, authentication state, the tail check and its recovery.
#include <gtest/gtest.h>

#include <cstring>

#include "common/powerloss.h"
#include "state.h"
#include "store/lookup.h"
#include "store/records.h"
#include "store/walk.h"

namespace {

struct MemStore {
  std::vector<uint8_t> Buf;
  VariableStore S{};
  explicit MemStore(size_t size, uint8_t flags = STORE_NON_VOLATILE) : Buf(size, 0xFF) {
    S.Base = Buf.data();
    S.Size = size;
    S.StoreFlags = flags;
    S.Access = &MemoryStoreAccess;
    InitStore(&S);
  }
};

// The StoreSet's scratch buffer, for the copies.
struct ScratchPool {
  std::vector<uint8_t> Buf;
  explicit ScratchPool(size_t slot = 65536) : Buf(3 * slot) {
    ResetDriverState();
    gState.Store.Set.ScratchBase = Buf.data();
    gState.Store.Set.ScratchSize = (UINT32)Buf.size();
  }
  ~ScratchPool() { ResetDriverState(); }
};

EFI_GUID NthGuid(uint32_t i) {
  EFI_GUID g = TestGuidA;
  g.Data1 = 0x10000000 + i;
  return g;
}

EFI_STATUS Put(VariableStore* s, const char16_t* name, const EFI_GUID& g, std::vector<uint8_t> data,
               uint32_t attrs = NV_BS_RT, const UINT8* old = nullptr, const VariableAuthState* auth = nullptr) {
  return WriteRecord(name, &g, attrs, data.size(), data.data(), s, old, auth, nullptr, 0);
}

TEST(WriteRecord, LaysOutNameFormsAndFlags) {
  MemStore m(4096);
  ASSERT_EQ(Put(&m.S, u"BootOrder", TestGuidA, {1, 0}), EFI_SUCCESS);
  UINT8* r = m.S.FirstRecord;
  EXPECT_EQ(ReadU32(r), NVAR_SIGNATURE);
  EXPECT_EQ(ReadU16(r + 4), 11 + 10 + 2);
  EXPECT_EQ(ReadU24(r + 6), NVAR_NEXT_NONE);
  EXPECT_EQ(r[9], NVAR_VALID | NVAR_RUNTIME | NVAR_ASCII_NAME);
  EXPECT_EQ(r[10], 0);  // GUID index 0
  EXPECT_EQ(std::memcmp(r + 11, "BootOrder", 10), 0);
  EXPECT_EQ(std::memcmp(m.S.GuidTop, &TestGuidA, 16), 0);
  EXPECT_EQ(m.S.GuidCount, 1);
  EXPECT_EQ(m.S.LastWriteSize, 23);

  // One character at 0x100 or above: the whole name in UTF-16.
  ASSERT_EQ(Put(&m.S, u"A\u0100", TestGuidA, {}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD),
            EFI_SUCCESS);
  UINT8* w = r + 23;
  EXPECT_EQ(w[9], NVAR_VALID | NVAR_HW_ERROR_RECORD);
  EXPECT_EQ(ReadU16(w + 4), 11 + 6);
  EXPECT_EQ(ReadU16(w + 11), u'A');
  EXPECT_EQ(ReadU16(w + 13), 0x100);
  EXPECT_EQ(ReadU16(w + 15), 0);
  EXPECT_EQ(m.S.GuidCount, 1) << "known GUID reused";

  // U+00E9 still fits a byte.
  ASSERT_EQ(Put(&m.S, u"caf\u00e9", TestGuidB, {5}), EFI_SUCCESS);
  UINTN ns;
  EXPECT_NE(FindInStore(u"caf\u00e9", &TestGuidB, &ns, &m.S), nullptr);
  EXPECT_EQ(ns, 5u);
  EXPECT_EQ(m.S.GuidCount, 2);
}

TEST(WriteRecord, PrefixGoesBeforeTheDataOnlyForAppends) {
  MemStore m(4096);
  const uint8_t prefix[3] = {1, 2, 3}, data[2] = {4, 5};
  ASSERT_EQ(WriteRecord(u"A", &TestGuidA, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, 2, data, &m.S, nullptr, nullptr, prefix, 3),
            EFI_SUCCESS);
  ASSERT_EQ(WriteRecord(u"B", &TestGuidA, NV_BS_RT, 2, data, &m.S, nullptr, nullptr, prefix, 3), EFI_SUCCESS);
  StoreContents c = ReadContents(m.S);
  EXPECT_EQ(c[Key(u"A", TestGuidA)].Data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(c[Key(u"B", TestGuidA)].Data, (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(c[Key(u"A", TestGuidA)].Attributes, NV_BS_RT) << "append is never stored";
}

TEST(WriteRecord, GuidSlotsRunOutAtIndex255ThenGoInline) {
  MemStore m(65536);
  for (uint32_t i = 0; i < 257; i++) {
    ASSERT_EQ(Put(&m.S, u"V", NthGuid(i), {}), EFI_SUCCESS) << i;
  }
  EXPECT_EQ(m.S.GuidCount, 256);
  std::vector<UINT8*> recs;
  for (UINT8* r = FirstLiveRecord(&m.S); r; r = NextLiveRecord(r, &m.S)) recs.push_back(r);
  ASSERT_EQ(recs.size(), 257u);
  EXPECT_EQ(recs[255][10], 255);
  EXPECT_FALSE(recs[255][9] & NVAR_GUID_INLINE);
  EXPECT_TRUE(recs[256][9] & NVAR_GUID_INLINE);
  EXPECT_EQ(std::memcmp(recs[256] + 10, &TestGuidA, 4) == 0, false);
  EFI_GUID g = NthGuid(256);
  EXPECT_EQ(std::memcmp(recs[256] + 10, &g, 16), 0);
  // An old record with an inline GUID keeps it inline even when the GUID has a slot.
  ASSERT_EQ(Put(&m.S, u"W", NthGuid(3), {}, NV_BS_RT, recs[256]), EFI_SUCCESS);
  UINT8* last = nullptr;
  for (UINT8* r = FirstLiveRecord(&m.S); r; r = NextLiveRecord(r, &m.S)) last = r;
  EXPECT_TRUE(last[9] & NVAR_GUID_INLINE);
}

TEST(WriteRecord, RefusesOversizeRecordsAndKeepsTheHeaderGap) {
  MemStore m(200 * 1024);
  std::vector<uint8_t> big;
  // Name "X" (2 bytes) + index header 11: data of 65534 - 13 fits exactly (GUID known).
  ASSERT_EQ(Put(&m.S, u"X", TestGuidA, {}), EFI_SUCCESS);
  big.assign(65534 - 13, 0);
  EXPECT_EQ(Put(&m.S, u"X", TestGuidA, big), EFI_SUCCESS);
  big.assign(65535 - 13, 0);
  EXPECT_EQ(Put(&m.S, u"X", TestGuidA, big), EFI_OUT_OF_RESOURCES) << "65535 is the erased size";
  // A new GUID counts 16 more.
  big.assign(65535 - 13 - 16, 0);
  EXPECT_EQ(Put(&m.S, u"X", TestGuidB, big), EFI_SUCCESS);
  big.assign(65535 - 13 - 16 + 1, 0);
  EXPECT_EQ(Put(&m.S, u"Y", NthGuid(9), big), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(WriteRecord(u"X", &TestGuidA, NV_BS_RT, ~0ull - 4, big.data(), &m.S, nullptr, nullptr, nullptr, 0),
            EFI_OUT_OF_RESOURCES);

  // The space rule, at the byte: RecordEnd + N <= Base + Size - 16 * (GuidCount + 1) - 10.
  MemStore s(1024);
  ASSERT_EQ(Put(&s.S, u"A", TestGuidA, {}), EFI_SUCCESS);  // 13 bytes, GuidCount 1
  uint64_t room = 1024 - 16 * 2 - 10 - 13;
  std::vector<uint8_t> fit(room - 13, 0xAB);
  std::vector<uint8_t> over(room - 13 + 1, 0xAB);
  EXPECT_EQ(Put(&s.S, u"B", TestGuidA, over), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.S.RecordEnd, s.S.Base + 13) << "refused before anything was written";
  EXPECT_EQ(Put(&s.S, u"B", TestGuidA, fit), EFI_SUCCESS);
  EXPECT_EQ((uint64_t)(s.S.GuidTop - 16 * s.S.GuidCount - s.S.RecordEnd), 10u);
  EXPECT_TRUE(TailIsClean(&s.S));
  VariableStore noAccess = s.S;
  noAccess.Access = nullptr;
  EXPECT_EQ(Put(&noAccess, u"C", TestGuidA, {}), EFI_UNSUPPORTED);
}

TEST(WriteRecord, AuthenticatedRecordsCarryTheExtendedHeader) {
  MemStore m(4096);
  VariableAuthState a = {};
  a.Stamp = 0x1122334455667788ull;
  for (int i = 0; i < 32; i++) a.KeyDigest[i] = (uint8_t)i;
  struct {
    uint32_t Attr;
    uint8_t Ext;
  } kinds[] = {{EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 0x20}, {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 0x10}};
  for (auto k : kinds) {
    UINT8* r = m.S.RecordEnd;
    ASSERT_EQ(Put(&m.S, k.Ext == 0x20 ? u"T" : u"C", TestGuidA, {9, 9}, NV_BS_RT | k.Attr, nullptr, &a), EFI_SUCCESS);
    uint16_t size = ReadU16(r + 4);
    EXPECT_EQ(r[9] & (NVAR_AUTH_WRITE | NVAR_EXT_HEADER), NVAR_AUTH_WRITE | NVAR_EXT_HEADER);
    EXPECT_EQ(ReadU16(r + size - 2), 43);
    EXPECT_EQ(r[size - 43], k.Ext);
    UINT32 attrs = 0;
    ASSERT_EQ(RecordAttributes(r, &m.S, &attrs), EFI_SUCCESS);
    EXPECT_EQ(attrs, NV_BS_RT | k.Attr);
    VariableAuthState back = {};
    ReadAuthState(r, &m.S, &back);
    EXPECT_EQ(back.AuthAttributes, AUTH_STATE_NON_VOLATILE | k.Ext);
    EXPECT_EQ(back.Stamp, a.Stamp);
    EXPECT_EQ(std::memcmp(back.KeyDigest, a.KeyDigest, 32), 0);

    // A continuation carries the new stamp; the digest stays with the first record.
    UINTN ns;
    UINT8* first = FindInStore(k.Ext == 0x20 ? u"T" : u"C", &TestGuidA, &ns, &m.S);
    VariableAuthState next = a;
    next.Stamp = 42;
    std::vector<uint8_t> d = {1, 2, 3};
    UINT8* cont = m.S.RecordEnd;
    ASSERT_EQ(WriteContinuation(first, ns, NV_BS_RT | k.Attr, d.size(), d.data(), first, &next, &m.S), EFI_SUCCESS);
    EXPECT_EQ(cont[9], 0xD8);
    EXPECT_EQ(ReadU16(cont + 4), 10 + 3 + 11);
    VariableAuthState again = {};
    ReadAuthState(first, &m.S, &again);
    EXPECT_EQ(again.Stamp, 42u);
    EXPECT_EQ(std::memcmp(again.KeyDigest, a.KeyDigest, 32), 0);
  }
}

TEST(ReadAuthState, ShortExtendedHeadersReadAsZero) {
  MemStore m(4096);
  VariableAuthState a = {};
  a.Stamp = 7;
  a.KeyDigest[0] = 1;
  ASSERT_EQ(Put(&m.S, u"T", TestGuidA, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43},
                NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, nullptr, &a),
            EFI_SUCCESS);
  UINT8* r = m.S.FirstRecord;
  uint16_t size = ReadU16(r + 4);
  WriteU16(r + size - 2, 20);  // ExtSize too small for a first record's digest
  VariableAuthState back = {};
  ReadAuthState(r, &m.S, &back);
  EXPECT_EQ(back.AuthAttributes, AUTH_STATE_NON_VOLATILE);
  EXPECT_EQ(back.KeyDigest[0], 0);
  EXPECT_EQ(back.Stamp, ReadU64(r + size - 20 + 1)) << "20 bytes still hold a stamp";
  WriteU16(r + size - 2, 0xFFFF);
  back = {};
  ReadAuthState(r, &m.S, &back);
  EXPECT_EQ(back.Stamp, 0u);
  ReadAuthState(nullptr, &m.S, &back);
  ReadAuthState(r, nullptr, &back);
  ReadAuthState(r, &m.S, nullptr);
}

TEST(WriteContinuation, SkipsEqualValuesAndAppendsCurrentData) {
  MemStore m(4096);
  ASSERT_EQ(Put(&m.S, u"V", TestGuidA, {1, 2, 3}), EFI_SUCCESS);
  UINTN ns;
  UINT8* first = FindInStore(u"V", &TestGuidA, &ns, &m.S);
  UINT8* end = m.S.RecordEnd;
  std::vector<uint8_t> same = {1, 2, 3};
  EXPECT_EQ(WriteContinuation(first, ns, NV_BS_RT, 3, same.data(), first, nullptr, &m.S), EFI_SUCCESS);
  EXPECT_EQ(m.S.RecordEnd, end) << "nothing written";
  EXPECT_EQ(WriteContinuation(first, ns, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, 0, nullptr, first, nullptr, &m.S),
            EFI_SUCCESS);
  EXPECT_EQ(m.S.RecordEnd, end + 13) << "an empty append repeats the current data";
  EXPECT_EQ(ReadU24(first + 6), (UINT32)(end - first));
  std::vector<uint8_t> more = {4};
  UINT8* chainEnd = LastRecordOfChain(first, &m.S);
  EXPECT_EQ(chainEnd, end);
  ASSERT_EQ(WriteContinuation(first, ns, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, 1, more.data(), chainEnd, nullptr, &m.S),
            EFI_SUCCESS);
  UINTN size = 8;
  uint8_t out[8];
  ASSERT_EQ(ReadFromStore(u"V", &TestGuidA, nullptr, &size, out, &m.S, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(out[3], 4);
  // Empty to empty: nothing to do.
  ASSERT_EQ(Put(&m.S, u"E", TestGuidA, {}), EFI_SUCCESS);
  UINT8* e = FindInStore(u"E", &TestGuidA, &ns, &m.S);
  end = m.S.RecordEnd;
  EXPECT_EQ(WriteContinuation(e, ns, NV_BS_RT, 0, nullptr, e, nullptr, &m.S), EFI_SUCCESS);
  EXPECT_EQ(WriteContinuation(e, ns, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, 0, nullptr, e, nullptr, &m.S), EFI_SUCCESS);
  EXPECT_EQ(m.S.RecordEnd, end) << "a 10-byte record would not count as one";
  // Data replaced by nothing cannot be a continuation (it is a deletion).
  UINT8* v = FindInStore(u"V", &TestGuidA, &ns, &m.S);
  EXPECT_EQ(WriteContinuation(v, ns, NV_BS_RT, 0, nullptr, LastRecordOfChain(v, &m.S), nullptr, &m.S),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.S.RecordEnd, end);
}

TEST(WriteContinuation, RefusesAttributeChangesAndUnlinkableChains) {
  MemStore m(4096);
  ASSERT_EQ(Put(&m.S, u"V", TestGuidA, {1}), EFI_SUCCESS);
  UINTN ns;
  UINT8* first = FindInStore(u"V", &TestGuidA, &ns, &m.S);
  uint8_t d = 2;
  const uint32_t bad[] = {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,  // runtime dropped
                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,  // volatile
                          NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD,
                          NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                          NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS};
  for (uint32_t a : bad) EXPECT_EQ(WriteContinuation(first, ns, a, 1, &d, first, nullptr, &m.S), EFI_INVALID_PARAMETER) << a;
  // A Next that is no longer erased (a torn link) cannot take a link: the store must be rebuilt.
  first[6] = 0x40;
  EXPECT_EQ(WriteContinuation(first, ns, NV_BS_RT, 1, &d, first, nullptr, &m.S), EFI_OUT_OF_RESOURCES);
  first[6] = 0xFF;
  // A chain whose records are all gone.
  first[0] = 'X';
  EXPECT_EQ(WriteContinuation(first, ns, NV_BS_RT, 1, &d, first, nullptr, &m.S), EFI_ABORTED);
  first[0] = 'N';
  std::vector<uint8_t> big(0xFFFE - 10 + 1);
  EXPECT_EQ(WriteContinuation(first, ns, NV_BS_RT, big.size(), big.data(), first, nullptr, &m.S), EFI_OUT_OF_RESOURCES);
}

TEST(InvalidateRecord, ClearsOnlyTheValidBit) {
  MemStore m(4096);
  ASSERT_EQ(Put(&m.S, u"V", TestGuidA, {1}), EFI_SUCCESS);
  UINT8* first = m.S.FirstRecord;
  uint8_t flags = first[9];
  ASSERT_EQ(InvalidateRecord(&m.S, first), EFI_SUCCESS);
  EXPECT_EQ(first[9], flags & ~NVAR_VALID);
  EXPECT_EQ(FindInStore(u"V", &TestGuidA, nullptr, &m.S), nullptr);
  EXPECT_TRUE(IsValidRecord(first, &m.S));
  VariableStore ro = m.S;
  ro.Access = nullptr;
  EXPECT_EQ(InvalidateRecord(&ro, first), EFI_UNSUPPORTED);
}

TEST(CopyVariable, CopiesValueAttributesAndAuthenticationOnce) {
  ScratchPool pool;
  MemStore src(4096), dst(4096);
  VariableAuthState a = {};
  a.Stamp = 99;
  a.KeyDigest[5] = 5;
  ASSERT_EQ(Put(&src.S, u"K", TestGuidB, {1, 2}, NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, nullptr, &a),
            EFI_SUCCESS);
  ASSERT_EQ(Put(&src.S, u"Z", TestGuidA, {}), EFI_SUCCESS);
  ASSERT_EQ(CopyVariable(u"K", &TestGuidB, &src.S, &dst.S), EFI_SUCCESS);
  ASSERT_EQ(CopyVariable(u"Z", &TestGuidA, &src.S, &dst.S), EFI_SUCCESS);
  EXPECT_EQ(ReadContents(dst.S), ReadContents(src.S));
  VariableAuthState back = {};
  ReadAuthState(FindInStore(u"K", &TestGuidB, nullptr, &dst.S), &dst.S, &back);
  EXPECT_EQ(back.AuthAttributes, AUTH_STATE_NON_VOLATILE | 0x10);
  EXPECT_EQ(back.KeyDigest[5], 5);
  // Already there, with data or with none: nothing written.
  UINT8* end = dst.S.RecordEnd;
  EXPECT_EQ(CopyVariable(u"K", &TestGuidB, &src.S, &dst.S), EFI_ALREADY_STARTED);
  EXPECT_EQ(CopyVariable(u"Z", &TestGuidA, &src.S, &dst.S), EFI_ALREADY_STARTED);
  EXPECT_EQ(dst.S.RecordEnd, end);
  EXPECT_EQ(CopyVariable(u"Nope", &TestGuidA, &src.S, &dst.S), EFI_NOT_FOUND);
  EXPECT_EQ(gState.Update.ScratchBusy, 0) << "every path gives its slot back";
  // No slot free.
  gState.Update.ScratchBusy = 7;
  MemStore other(4096);
  EXPECT_EQ(CopyVariable(u"K", &TestGuidB, &src.S, &other.S), EFI_OUT_OF_RESOURCES);
}

TEST(TailIsClean, NeedsAValidLastRecordErasedTailAndFreeSlot) {
  MemStore m(1024);
  EXPECT_TRUE(TailIsClean(&m.S));
  ASSERT_EQ(Put(&m.S, u"V", TestGuidA, {1}), EFI_SUCCESS);
  EXPECT_TRUE(TailIsClean(&m.S));
  m.S.RecordEnd[5] = 0x00;  // something after the last record
  EXPECT_FALSE(TailIsClean(&m.S));
  m.S.RecordEnd[5] = 0xFF;
  (m.S.GuidTop - 16)[2] = 0x00;  // the next free GUID slot is used
  EXPECT_FALSE(TailIsClean(&m.S));
  (m.S.GuidTop - 16)[2] = 0xFF;
  m.S.FirstRecord[0] = 'X';  // last record no longer valid
  EXPECT_FALSE(TailIsClean(&m.S));
}

// Free space that is not erased beyond the bytes the tail check reads: the write is refused
// (the caller rebuilds) rather than programmed over the damage.
TEST(WriteRecord, NeverProgramsOverFreeSpaceThatIsNotErased) {
  FlashStoreHarness h(2048, true);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  uint64_t off = (uint64_t)(h.Store.RecordEnd - h.Store.Base) + 16;
  h.Flash.At(h.Access()->MainArea)[off] = 0x00;
  ASSERT_EQ(h.Boot(), EFI_SUCCESS);
  ASSERT_TRUE(TailIsClean(&h.Store));
  EXPECT_EQ(Put(&h.Store, u"B", TestGuidA, std::vector<uint8_t>(20, 2)), EFI_OUT_OF_RESOURCES);
  UINTN ns;
  UINT8* a = FindInStore(u"A", &TestGuidA, &ns, &h.Store);
  std::vector<uint8_t> d(20, 3);
  EXPECT_EQ(WriteContinuation(a, ns, NV_BS_RT, d.size(), d.data(), a, nullptr, &h.Store), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h.Set(u"B", TestGuidA, NV_BS_RT, std::vector<uint8_t>(20, 2)), EFI_SUCCESS) << "through a rebuild";
  ASSERT_EQ(h.Boot(), EFI_SUCCESS);
  EXPECT_EQ(ReadContents(h.Store).size(), 2u);
}

// One cleared byte anywhere under the data of the next record, in the whole words and in the
// bytes after them: the continuation is refused and the flash keeps every byte.
TEST(WriteRecord, ContinuationNeverRaisesABitAnywhereUnderItsData) {
  const std::vector<uint8_t> d(21, 0xFF);  // not a whole number of words
  for (uint64_t at = NVAR_HEADER_SIZE; at < NVAR_HEADER_SIZE + d.size(); at++) {
    SCOPED_TRACE(at);
    FlashStoreHarness h(2048, true);
    ASSERT_FALSE(EFI_ERROR(h.Boot()));
    ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
    uint64_t off = (uint64_t)(h.Store.RecordEnd - h.Store.Base) + at;
    h.Flash.At(h.Access()->MainArea)[off] = 0x00;
    ASSERT_EQ(h.Boot(), EFI_SUCCESS);
    ASSERT_TRUE(TailIsClean(&h.Store));
    const std::vector<uint8_t> before = h.Flash.Bytes();
    UINTN ns;
    UINT8* a = FindInStore(u"A", &TestGuidA, &ns, &h.Store);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(WriteContinuation(a, ns, NV_BS_RT, d.size(), d.data(), a, nullptr, &h.Store), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(h.Flash.Bytes() == before);
  }
}

// The same record cut short before its signature, written again over itself: no bit has to
// rise, so it goes in place (recovery paths rely on this).
TEST(WriteRecord, RewritesARecordOverItsOwnCutShortCopy) {
  FlashStoreHarness h(2048, false);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  std::vector<uint8_t> before = h.Flash.Bytes();
  UINT8* at = h.Store.RecordEnd;
  h.Flash.FailNthWrite(3);  // slot, record, then the signature fails
  EXPECT_EQ(Put(&h.Store, u"B", TestGuidB, {2, 3}), EFI_DEVICE_ERROR);
  EXPECT_NE(h.Flash.Bytes(), before);
  // As a reload would see it: the half record is ignored and the GUID slot not counted.
  h.Store.RecordEnd = at;
  h.Store.GuidCount = 1;
  h.Store.LastWriteSize = 0;
  EXPECT_EQ(Put(&h.Store, u"B", TestGuidB, {2, 3}), EFI_SUCCESS);
  ASSERT_EQ(h.Boot(), EFI_SUCCESS);
  EXPECT_EQ(ReadContents(h.Store).size(), 2u);
}

TEST(RecoverTail, PlacesRecordEndByWhatTheMediumHolds) {
  struct Case {
    const char* Name;
    std::function<void(UINT8*)> Medium;  // what landed at RecordEnd (F)
    int64_t End;                         // expected RecordEnd - F
    uint16_t LastWriteSize;
  } cases[] = {
      {"untouched", [](UINT8*) {}, 0, 23},
      {"body without signature", [](UINT8* f) { WriteU16(f + 4, 20); }, 20, 0},
      {"complete record", [](UINT8* f) { WriteU32(f, NVAR_SIGNATURE); WriteU16(f + 4, 20); f[9] = 0x83; }, 20, 0},
      {"stray bytes", [](UINT8* f) { f[7] = 0x12; }, 7, 20},
  };
  for (const auto& c : cases) {
    MemStore m(1024);
    ASSERT_EQ(Put(&m.S, u"V", TestGuidA, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), EFI_SUCCESS);
    UINT8* f = m.S.RecordEnd;
    c.Medium(f);
    RecoverTail(&m.S, f + 20, 20, f);
    EXPECT_EQ(m.S.RecordEnd - f, c.End) << c.Name;
    EXPECT_EQ(m.S.LastWriteSize, c.LastWriteSize) << c.Name;
  }
  // Nothing composed: nothing changes.
  MemStore m(1024);
  UINT8* f = m.S.RecordEnd;
  f[3] = 0;
  RecoverTail(&m.S, f, 20, f);
  EXPECT_EQ(m.S.RecordEnd, f);
}

// A write whose last step reports failure although it landed counts as done, once.
TEST(WriteRecord, AWriteThatTookEffectIsASuccess) {
  FlashStoreHarness h(2048, true);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  // Record, then signature: the signature write lands and reports failure.
  h.Flash.FailNthWrite(2, /*PartialBytes=*/4);
  EXPECT_EQ(h.Set(u"B", TestGuidA, NV_BS_RT, {2}), EFI_SUCCESS);
  EXPECT_TRUE(TailIsClean(&h.Store));
  ASSERT_EQ(h.Set(u"C", TestGuidA, NV_BS_RT, {3}), EFI_SUCCESS);
  // A continuation whose link lands and reports failure.
  h.Flash.FailNthWrite(3, 3);
  EXPECT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {4}), EFI_SUCCESS);
  ASSERT_EQ(h.Boot(), EFI_SUCCESS);
  StoreContents c = ReadContents(h.Store);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c[Key(u"A", TestGuidA)].Data, std::vector<uint8_t>{4});
  EXPECT_EQ(h.Flash.Count.NorViolations, 0u);
}

TEST(WriteRecord, FailedGuidSlotStaysCounted) {
  FlashStoreHarness h(2048, true);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  h.Flash.FailNthWrite(1, /*PartialBytes=*/3);
  EXPECT_EQ(Put(&h.Store, u"B", TestGuidB, {2}), EFI_DEVICE_ERROR);
  EXPECT_EQ(h.Store.GuidCount, 2);
  EXPECT_TRUE(h.ImageMatchesFlash());
  ASSERT_EQ(h.Set(u"B", TestGuidB, NV_BS_RT, {2}), EFI_SUCCESS);
  ASSERT_EQ(h.Boot(), EFI_SUCCESS);
  // After a restart the half-written slot is the next free one: the next write rebuilds.
  EXPECT_EQ(ReadContents(h.Store).size(), 2u);
  ASSERT_EQ(h.Set(u"C", TestGuidA, NV_BS_RT, {3}), EFI_SUCCESS);
  EXPECT_EQ(h.Flash.Count.NorViolations, 0u);
}

}  // namespace
