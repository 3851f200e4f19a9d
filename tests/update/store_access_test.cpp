// Flash store access: area format and preference, loading, consistency check, the two-area
// rebuild protocol, the image/flash discipline, status codes; and the memory-backed table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/powerloss.h"
#include "state.h"
#include "update/flash_area.h"
#include "update/status_report.h"

namespace {

// Bytes in one store area. With the plain 96-byte header region, 1952 bytes remain behind the
// headers.
constexpr uint64_t kArea = 2048;

// Copies straight into the flash contents, past the device's program and erase calls, so it can
// set bits that programming could not. The image must fit into the area.
void PutArea(FlashStoreHarness& h, uint64_t address, const std::vector<uint8_t>& image) {
  std::memcpy(h.Flash.At(address), image.data(), image.size());
}

// H is where the file header starts, and its state is the last of its 24 bytes. With the default
// of 72 that is offset 95; a store with an extension header needs its own H.
uint8_t StoredStateAt(FlashStoreHarness& h, uint64_t area, uint32_t H = 72) { return h.Flash.At(area)[H + 23]; }

// Both areas hold a store; each has one variable naming its area, so the choice is visible.

TEST(AreaPreference, FollowsTheStateRules) {
  // A and B are decoded states, not stored bytes. The rows rank 0x07 above 0x0F above 0x1F, give a
  // tie to A, and treat 0x03, 0x20, 0x47 and 0xFF as invalid. BValid is reported even when A wins.
  struct Case {
    uint8_t A, B;
    bool Preferred, BValid;
  } cases[] = {
      {0x20, 0x20, false, false}, {0x03, 0x0F, false, true},  {0x0F, 0x03, true, false},
      {0x0F, 0x1F, true, true},   {0x1F, 0x0F, false, true},  {0x07, 0x0F, true, true},
      {0x0F, 0x07, false, true},  {0x0F, 0x0F, true, true},   {0x07, 0x07, true, true},
      {0x1F, 0x1F, true, true},   {0x1F, 0x20, true, false},  {0x04, 0x0F, true, true},
      {0x47, 0x0F, false, true},  {0x87, 0x07, false, true},  {0x0F, 0xFF, true, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a Prefer that leaves the output untouched
    // fails.
    bool bValid = !c.BValid;
    EXPECT_EQ(Prefer(c.A, c.B, &bValid), c.Preferred) << std::hex << (int)c.A << " vs " << (int)c.B;
    EXPECT_EQ(bValid, c.BValid) << std::hex << (int)c.A << " vs " << (int)c.B;
  }
  // Stored states are inverted: 0xF8 becomes 0x07 and 0xE0 becomes 0x1F. An erased 0xFF would
  // become 0, but is mapped to 0x20, which ranks as invalid.
  EXPECT_EQ(StateFromStored(0xFF), 0x20);
  EXPECT_EQ(StateFromStored(0xF8), 0x07);
  EXPECT_EQ(StateFromStored(0xE0), 0x1F);
}

// Every pair of stored state bytes: a read-only load picks the area that the rules prefer,
// reports a corrupted volume when neither is valid, and never writes.
TEST(LoadStore, ChoosesByPreferenceForEveryPairOfStateBytes) {
  FlashStoreHarness h(kArea, true);
  std::vector<uint8_t> a = FreshAreaImage(kArea);
  h.Flash.Fill(0xFF);
  PutArea(h, h.MainAddress(), a);
  PutArea(h, h.SpareAddress(), a);
  // Clears what the setup may have counted. The state bytes are then patched through At, so the
  // total at the end covers the 65,536 loads alone.
  h.Flash.ResetCounters();
  for (int m = 0; m < 256; m++) {
    for (int s = 0; s < 256; s++) {
      h.Flash.At(h.MainAddress())[95] = (uint8_t)m;
      h.Flash.At(h.SpareAddress())[95] = (uint8_t)s;
      EFI_STATUS st = h.Boot(/*ReadOnly=*/true);
      bool spareValid;
      bool mainWins = Prefer(StateFromStored((uint8_t)m), StateFromStored((uint8_t)s), &spareValid);
      // The spare is taken only when it is valid and main loses. With neither valid the choice
      // stays on main, and only the status tells that there is no store.
      uint64_t want = (!mainWins && spareValid) ? h.SpareAddress() : h.MainAddress();
      ASSERT_EQ(h.Access()->MainArea, want) << std::hex << m << " " << s;
      ASSERT_EQ(h.Access()->SpareArea, want == h.MainAddress() ? h.SpareAddress() : h.MainAddress());
      ASSERT_EQ(st, (mainWins || spareValid) ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED) << std::hex << m << " " << s;
      // The header region is found from the volume header, so its size is 96 even when both state
      // bytes are invalid.
      ASSERT_EQ(h.Store.HeaderSize, 96u);
      ASSERT_TRUE(h.ImageMatchesFlash());
    }
  }
  EXPECT_EQ(h.Flash.Count.Writes + h.Flash.Count.Erases + h.Flash.Count.WriteEnables, 0u);
}

TEST(LoadStore, ErasedFlashBecomesAFreshStore) {
  for (bool spare : {false, true}) {
    FlashStoreHarness h(kArea, spare);
    EXPECT_EQ(h.Boot(/*ReadOnly=*/true), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(h.Flash.Count.Writes + h.Flash.Count.Erases, 0u);
    // A rebuild is reported as a warning, not an error, so callers that test with EFI_ERROR carry
    // on with the new, empty store.
    EXPECT_EQ(h.Boot(), EFI_WARN_WRITE_FAILURE);
    // Asked for after the load, because a rebuild with a spare may leave the store in either area.
    uint64_t main = h.Access()->MainArea;
    EXPECT_EQ(StoredStateAt(h, main), 0xF0);
    // Offsets 32 and 40 are the length and signature fields of the firmware volume header. Both
    // must have been written anew, since the flash held only 0xFF.
    EXPECT_EQ(ReadU64(h.Flash.At(main) + 32), kArea);
    EXPECT_EQ(ReadU32(h.Flash.At(main) + 40), FV_SIGNATURE);
    EXPECT_EQ(h.Store.HeaderSize, 96u);
    for (uint64_t i = 96; i < kArea; i++) ASSERT_EQ(h.Image[i], 0xFF) << i;
    EXPECT_TRUE(h.ImageMatchesFlash());
    if (spare) EXPECT_EQ(StoredStateAt(h, h.Access()->SpareArea), 0xE0) << "the other area is superseded";
    EXPECT_EQ(h.StatusCodes.CountOf(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS), 1u);
    EXPECT_EQ(h.Boot(), EFI_SUCCESS);
    EXPECT_EQ(h.Flash.Count.NorViolations, 0u);
  }
}

TEST(LoadStore, AdoptsAnAreaWrittenOutsideOnce) {
  FlashStoreHarness h(kArea, true);
  // Stored 0xF8 is state 0x07, the mark of an area written from outside. Adoption turns it into
  // 0xF0 by clearing one more bit, so one programmed byte is enough and no erase is needed.
  PutArea(h, h.MainAddress(), FreshAreaImage(kArea, 0xF8));
  h.Flash.ResetCounters();
  EXPECT_EQ(h.Boot(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(h.Flash.Count.BytesProgrammed, 1u);
  EXPECT_EQ(StoredStateAt(h, h.MainAddress()), 0xF0);
  EXPECT_TRUE(h.ImageMatchesFlash());
  EXPECT_EQ(h.Boot(), EFI_SUCCESS);
  // The total is still 1, so the second load programmed nothing: adoption happens once.
  EXPECT_EQ(h.Flash.Count.BytesProgrammed, 1u);
  // Read-only never adopts.
  PutArea(h, h.MainAddress(), FreshAreaImage(kArea, 0xF8));
  // The outside area is used as it is, and the result is plain success, because the stale-data
  // warning goes with the adoption.
  EXPECT_EQ(h.Boot(true), EFI_SUCCESS);
  EXPECT_EQ(StoredStateAt(h, h.MainAddress()), 0xF8);
}

// Both areas written outside (a programmer flashed the whole region): main wins the tie, and the
// spare must lose it for good. Left as it was, the spare outranked the adopted main at the next
// consistency check, and the first write switched the store under its readers.
TEST(LoadStore, ATieOfTwoOutsideAreasIsSettledAtLoad) {
  FlashStoreHarness h(kArea, true);
  PutArea(h, h.MainAddress(), FreshAreaImage(kArea, 0xF8));
  PutArea(h, h.SpareAddress(), FreshAreaImage(kArea, 0xF8));
  EXPECT_EQ(h.Boot(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(h.Access()->MainArea, h.MainAddress());
  EXPECT_EQ(StoredStateAt(h, h.MainAddress()), 0xF0);
  // From 0xF8 to 0xE0 only clears bits, so the spare is superseded without an erase. Its state is
  // then 0x1F, which ranks below the adopted main's 0x0F; left at 0x07 it would rank above.
  EXPECT_EQ(StoredStateAt(h, h.SpareAddress()), 0xE0) << "the spare is superseded";
  const StoreAccess* ops = h.Ops();
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_SUCCESS);
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(h.Boot(), EFI_SUCCESS);
  EXPECT_EQ(h.Access()->MainArea, h.MainAddress());
  EXPECT_TRUE(h.ImageMatchesFlash());

  // A cut between the two state writes leaves the spare superseded and main still outside: main
  // wins again and is adopted then.
  PutArea(h, h.MainAddress(), FreshAreaImage(kArea, 0xF8));
  // This is the state after the first of the two writes, which shows their order: the spare is
  // superseded before main is adopted. In the opposite order a cut would leave main at 0x0F and
  // the spare at 0x07, and the spare would win the next load.
  PutArea(h, h.SpareAddress(), FreshAreaImage(kArea, 0xE0));
  EXPECT_EQ(h.Boot(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(h.Access()->MainArea, h.MainAddress());
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_SUCCESS);
}

TEST(LoadStore, SwitchesToTheSpareWhenMainIsSuperseded) {
  FlashStoreHarness h(kArea, true);
  PutArea(h, h.MainAddress(), FreshAreaImage(kArea, 0xE0));
  PutArea(h, h.SpareAddress(), FreshAreaImage(kArea, 0xF0));
  EXPECT_EQ(h.Boot(), EFI_SUCCESS);
  EXPECT_EQ(h.Access()->MainArea, h.SpareAddress());
  EXPECT_EQ(h.Access()->SpareArea, h.MainAddress());
  // The delta is the area's flash address minus the image's address, so adding it to a pointer
  // into the image gives the matching flash address. It must follow each switch of areas.
  EXPECT_EQ(h.Access()->AddressDelta, (INT64)(h.SpareAddress() - (uint64_t)(uintptr_t)h.Image.data()));
}

// An area whose length field does not match is not a candidate: a good spare wins over it, and
// alone it is rebuilt.
TEST(LoadStore, WrongFvLengthCountsAsInvalid) {
  // Zero, one byte short, double the size and all ones: the length must match exactly, not merely
  // fit.
  for (uint64_t bad : {uint64_t(0), kArea - 1, kArea * 2, uint64_t(~0ull)}) {
    FlashStoreHarness h(kArea, true);
    // State 0x07 would beat the spare's 0x1F if the length were right, so the spare can win only
    // because the length is checked before the states are compared.
    std::vector<uint8_t> a = FreshAreaImage(kArea, 0xF8);
    WriteU64(a.data() + 32, bad);
    PutArea(h, h.MainAddress(), a);
    PutArea(h, h.SpareAddress(), FreshAreaImage(kArea, 0xE0));
    EXPECT_EQ(h.Boot(true), EFI_SUCCESS) << bad;
    EXPECT_EQ(h.Access()->MainArea, h.SpareAddress()) << bad;

    // Without a spare there is nothing to fall back on. The read-only load can only report the
    // damage; the writable one rebuilds and restores the length field.
    FlashStoreHarness one(kArea, false);
    PutArea(one, one.MainAddress(), a);
    EXPECT_EQ(one.Boot(true), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(one.Boot(), EFI_WARN_WRITE_FAILURE);
    EXPECT_EQ(ReadU64(one.Flash.At(one.MainAddress()) + 32), kArea);
    EXPECT_EQ(one.Boot(), EFI_SUCCESS);
  }
}

TEST(LoadStore, SizeLimitsAndReadFailures) {
  FlashStoreHarness h(kArea, true);
  h.Boot();
  std::vector<uint8_t> small(511);
  const StoreAccess* ops = h.Ops();
  EXPECT_EQ(ops->LoadStore(ops, small.data(), 255, true, nullptr), EFI_OUT_OF_RESOURCES);
  // With a spare, 511 bytes is still too small, while the damaged-header test loads areas of 512.
  EXPECT_EQ(ops->LoadStore(ops, small.data(), 511, true, nullptr), EFI_OUT_OF_RESOURCES);
  // Without a spare 256 bytes passes the size check: the load gets as far as finding the erased
  // flash corrupted.
  FlashStoreHarness one(256, false);
  EXPECT_EQ(one.Boot(true), EFI_VOLUME_CORRUPTED);
  // Fails the first, second and third read in turn. Each must end the load with the device error;
  // a failed read must not pass for a damaged area and start a rebuild.
  for (int n = 1; n <= 3; n++) {
    h.Flash.FailNthRead(n);
    EXPECT_EQ(h.Boot(), EFI_DEVICE_ERROR) << n;
    h.Flash.Reboot();
  }
}

// Extension headers move the file header. A state byte that lies beyond the first 256 bytes is
// read where it is.
TEST(LoadStore, ExtensionHeaderPlacesTheStateByte) {
  // Region is the end of the extension header, rounded up to 8, plus the 24-byte file header. For
  // 212 and 160 the end is 372, rounded to 376, giving 400. The rows accept offsets from 72 to 212
  // and sizes from 20 to 160, with 0 meaning no extension header.
  struct Case {
    uint16_t Offset;
    uint32_t Size;
    uint32_t Region;  // 0: invalid header
  } cases[] = {
      {0, 0, 96},      {72, 20, 120},   {72, 21, 120},   {100, 20, 144},  {212, 160, 400},
      {200, 100, 328}, {71, 20, 0},     {213, 20, 0},    {72, 19, 0},     {72, 161, 0},
      {0xFFFF, 20, 0}, {150, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    FlashStoreHarness h(kArea, false);
    std::vector<uint8_t> a(kArea, 0xFF);
    std::vector<uint8_t> fresh = FreshAreaImage(kArea);
    // Copies the volume header only. The rest stays 0xFF, so a load that looks for the state at
    // the usual offset 95 finds an erased byte there.
    std::memcpy(a.data(), fresh.data(), 72);
    WriteU16(a.data() + 52, c.Offset);
    // The size field lies 16 bytes into the extension header. The guard keeps the test's own write
    // inside the buffer, for example for offset 0xFFFF.
    if (c.Offset >= 72 && (uint64_t)c.Offset + 20 <= kArea) WriteU32(a.data() + c.Offset + 16, c.Size);
    // The state is the last byte of the region: offset 399 for a region of 400, well beyond the
    // first 256 bytes.
    if (c.Region) a[c.Region - 1] = 0xF0;
    PutArea(h, h.MainAddress(), a);
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    h.Flash.ReadLog = &reads;
    EFI_STATUS st = h.Boot(true);
    // The log lives on this loop's stack, so the flash must let go of it before the round ends.
    h.Flash.ReadLog = nullptr;
    EXPECT_EQ(st, c.Region ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED) << c.Offset << "/" << c.Size;
    EXPECT_EQ(h.Store.HeaderSize, c.Region) << c.Offset << "/" << c.Size;
    // A bad offset or size must be refused before it is used as an address, so even the invalid
    // rows may not cause a read outside the area.
    for (auto [addr, size] : reads) {
      EXPECT_TRUE(addr >= h.MainAddress() && addr + size <= h.MainAddress() + kArea);
    }
  }
}

// Arbitrary header bytes in both areas: loading reads only inside the areas, picks as the rules
// say, and a writable load always ends with a usable store.
TEST(LoadStore, DamagedHeadersNeverReadOutsideTheAreas) {
  // A fixed seed gives the same sequence on each run, so the iteration number in a failure message
  // leads back to the same headers.
  std::mt19937 rng(12345);
  int iterations = ExhaustiveSweeps() ? 20000 : 1500;
  for (int i = 0; i < iterations; i++) {
    FlashStoreHarness h(rng() % 2 ? kArea : 512, rng() % 2);
    uint64_t size = h.AreaSize;
    for (int which = 0; which < (h.HasSpare ? 2 : 1); which++) {
      std::vector<uint8_t> a = FreshAreaImage(size, (uint8_t)rng());
      int mutations = rng() % 6;
      for (int m = 0; m < mutations; m++) {
        switch (rng() % 7) {
          case 0: WriteU64(a.data() + 32, rng() % 3 ? size : (uint64_t)rng() << (rng() % 40)); break;
          // Two times in three the offset falls between 64 and 223, which straddles both limits,
          // 72 and 212. Otherwise it is any 16-bit value.
          case 1: WriteU16(a.data() + 52, (uint16_t)(rng() % 3 ? 64 + rng() % 160 : rng())); break;
          case 2: {
            uint16_t ext = ReadU16(a.data() + 52);
            if (ext && ext + 20u <= size) WriteU32(a.data() + ext + 16, rng() % 3 ? rng() % 200 : rng());
            break;
          }
          // Flips a single bit of the signature. A second hit on the same bit restores it.
          case 3: a[40 + rng() % 4] ^= (uint8_t)(1u << (rng() % 8)); break;
          case 4: WriteU16(a.data() + 48, (uint16_t)(rng() % 2 ? 72 : rng())); break;
          // The first 420 bytes cover the largest possible header region, which is 400 bytes.
          case 5: a[rng() % 420 % size] = (uint8_t)rng(); break;
          case 6: std::fill(a.begin(), a.begin() + 96, 0xFF); break;
        }
      }
      PutArea(h, which ? h.SpareAddress() : h.MainAddress(), a);
    }
    bool readOnly = rng() % 2;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    h.Flash.ReadLog = &reads;
    EFI_STATUS st = h.Boot(readOnly);
    h.Flash.ReadLog = nullptr;
    for (auto [addr, n] : reads) {
      bool inMain = addr >= h.MainAddress() && addr + n <= h.MainAddress() + size;
      bool inSpare = h.HasSpare && addr >= h.SpareAddress() && addr + n <= h.SpareAddress() + size;
      ASSERT_TRUE(inMain || inSpare) << "iteration " << i;
    }
    ASSERT_EQ(h.Flash.Count.OutOfRange, 0u);
    ASSERT_EQ(h.Flash.Count.NorViolations, 0u);
    ASSERT_TRUE(h.ImageMatchesFlash()) << i;
    if (readOnly) {
      ASSERT_EQ(h.Flash.Count.Writes + h.Flash.Count.Erases, 0u);
    } else {
      // Warnings pass here, since adopting or rebuilding a store is an acceptable result. The next
      // load must then be plain success, which proves that the first one left nothing half done.
      ASSERT_FALSE(EFI_ERROR(st)) << i;
      ASSERT_EQ(h.Boot(), EFI_SUCCESS) << i;
      ASSERT_EQ(h.Flash.Count.NorViolations, 0u) << i;
      ASSERT_EQ(h.Set(u"V", TestGuidA, NV_BS_RT, {1, 2, 3}), EFI_SUCCESS) << i;
      ASSERT_EQ(h.Flash.Count.NorViolations, 0u) << i;
    }
  }
}

TEST(CheckConsistency, TellsAnOutsideImageFromDamage) {
  FlashStoreHarness h(kArea, true);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  const StoreAccess* ops = h.Ops();
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_SUCCESS);

  // Another agent reprograms the main area with a freshly built image.
  uint64_t main = h.Access()->MainArea;
  // The header is valid and state 0x07 marks an outside write, so the caller learns that the store
  // was replaced, not damaged.
  PutArea(h, main, FreshAreaImage(kArea, 0xF8));
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_MEDIA_CHANGED);
  // Damaged instead.
  h.Flash.At(main)[40] = 0;
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_VOLUME_CORRUPTED);
  // The header is good, but state 0x1F says this area was superseded. It can no longer back the
  // image, so this counts as damage and not as a new store.
  PutArea(h, main, FreshAreaImage(kArea, 0xE0));
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_VOLUME_CORRUPTED);
  // The spare now outranks the main area.
  PutArea(h, main, FreshAreaImage(kArea, 0xF0));
  PutArea(h, h.Access()->SpareArea, FreshAreaImage(kArea, 0xF8));
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_MEDIA_CHANGED);
  // An image without a usable header or state.
  h.Image[95] = 0xFF;
  // The spare in flash still outranks main, yet the answer is about the parameter: the image is
  // judged before the areas are compared.
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_INVALID_PARAMETER);
  h.Image[40] = 0;
  EXPECT_EQ(ops->CheckConsistency(ops, h.Image.data()), EFI_INVALID_PARAMETER);
}

TEST(Rebuild, WithoutSpareAreaErasesInPlace) {
  FlashStoreHarness h(kArea, false);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  const StoreAccess* ops = h.Ops();
  // A distinct status, because the old contents are already gone and the caller cannot roll back
  // to them.
  EXPECT_EQ(ops->BeginRebuild(ops, h.Image.data(), kArea), STORE_ERASED_IN_PLACE);
  EXPECT_TRUE(h.ImageMatchesFlash());
  EXPECT_EQ(StoredStateAt(h, h.MainAddress()), 0xF0);
  // Reset after the erase, so the zero total below belongs to the two EndRebuild calls. Commit and
  // rollback both do nothing here, as the state is already 0xF0.
  h.Flash.ResetCounters();
  EXPECT_EQ(ops->EndRebuild(ops, false, h.Image.data(), kArea, true), EFI_SUCCESS);
  EXPECT_EQ(ops->EndRebuild(ops, true, h.Image.data(), kArea, true), EFI_SUCCESS);
  EXPECT_EQ(h.Flash.Count.Writes + h.Flash.Count.Erases + h.Flash.Count.WriteEnables, 0u);
  EXPECT_EQ(h.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(ReadContents(h.Store).empty());
}

TEST(Rebuild, TwoAreaCommitSupersedesTheOldArea) {
  for (bool eraseOld : {false, true}) {
    FlashStoreHarness h(kArea, true);
    ASSERT_FALSE(EFI_ERROR(h.Boot()));
    ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
    uint64_t oldArea = h.Access()->MainArea;
    // A copy, because the flash itself will be compared with it after the rebuild has begun.
    std::vector<uint8_t> oldBytes(h.Flash.At(oldArea), h.Flash.At(oldArea) + kArea);
    const StoreAccess* ops = h.Ops();
    h.StatusCodes.Clear();
    ASSERT_EQ(ops->BeginRebuild(ops, h.Image.data(), kArea), EFI_SUCCESS);
    EXPECT_EQ(h.StatusCodes.CountOf(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS), 1u);
    uint64_t newArea = h.Access()->MainArea;
    EXPECT_NE(newArea, oldArea);
    // Stored 0xFC is state 0x03, which does not count as valid. If power fails before EndRebuild,
    // the next load ignores the new area and still finds the old one.
    EXPECT_EQ(StoredStateAt(h, newArea), 0xFC);
    EXPECT_EQ(0, std::memcmp(h.Flash.At(oldArea), oldBytes.data(), kArea)) << "old area untouched";
    EXPECT_TRUE(h.ImageMatchesFlash());
    // The second argument selects rollback and the last one asks for the old area to be erased.
    // Commit takes the new state from 0xFC to 0xF0, which only clears bits.
    ASSERT_EQ(ops->EndRebuild(ops, false, h.Image.data(), kArea, eraseOld), EFI_SUCCESS);
    EXPECT_EQ(StoredStateAt(h, newArea), 0xF0);
    if (eraseOld) {
      for (uint64_t i = 0; i < kArea; i++) ASSERT_EQ(h.Flash.At(oldArea)[i], 0xFF);
    } else {
      EXPECT_EQ(StoredStateAt(h, oldArea), 0xE0);
    }
    EXPECT_TRUE(h.ImageMatchesFlash());
    EXPECT_EQ(h.Boot(), EFI_SUCCESS);
    EXPECT_EQ(h.Access()->MainArea, newArea);
    EXPECT_EQ(h.Flash.Count.NorViolations, 0u);
  }
}

TEST(Rebuild, RollbackReturnsToTheUntouchedOldArea) {
  FlashStoreHarness h(kArea, true);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  ASSERT_EQ(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
  const StoreContents before = ReadContents(h.Store);
  uint64_t oldArea = h.Access()->MainArea;
  const StoreAccess* ops = h.Ops();
  ASSERT_EQ(ops->BeginRebuild(ops, h.Image.data(), kArea), EFI_SUCCESS);
  // Rollback exchanges the two areas again. The abandoned area may stay in state 0x03, since a
  // load does not accept it.
  ASSERT_EQ(ops->EndRebuild(ops, true, h.Image.data(), kArea, false), EFI_SUCCESS);
  EXPECT_EQ(h.Access()->MainArea, oldArea);
  // A second rollback has nothing left to exchange.
  ASSERT_EQ(ops->EndRebuild(ops, true, h.Image.data(), kArea, false), EFI_SUCCESS);
  EXPECT_EQ(h.Access()->MainArea, oldArea);
  EXPECT_EQ(h.Boot(), EFI_SUCCESS);
  EXPECT_EQ(h.Access()->MainArea, oldArea);
  // Compared after a fresh load, so the variables come from the old area in flash and not from
  // what the rebuild left in the image.
  EXPECT_EQ(ReadContents(h.Store), before);
}

TEST(RangeOperations, EraseAndProgramKeepImageAndFlashEqual) {
  FlashStoreHarness h(kArea, true);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  const StoreAccess* ops = h.Ops();
  UINT8* p = h.Image.data() + 500;
  h.Flash.ResetCounters();
  ASSERT_EQ(ops->BeginWrite(ops, h.Image.data(), kArea), EFI_SUCCESS);
  EXPECT_EQ(ops->EraseRange(ops, p, 64), EFI_SUCCESS) << "already erased";
  EXPECT_EQ(ops->EraseRange(ops, p, 0), EFI_SUCCESS);
  EXPECT_EQ(ops->ProgramRange(ops, p, 0, nullptr), EFI_SUCCESS);
  // Erasing erased bytes and handling empty ranges must not touch the device. A null source is
  // allowed when the size is 0.
  EXPECT_EQ(h.Flash.Count.Erases + h.Flash.Count.Writes, 0u);
  // Composed in the image, programmed from there: the image is already right.
  p[0] = 0x12;
  p[1] = 0x34;
  // Source and destination are the same bytes, so comparing the data with the image cannot decide
  // whether programming is needed: the flash still holds 0xFF.
  EXPECT_EQ(ops->ProgramRange(ops, p, 2, p), EFI_SUCCESS);
  EXPECT_EQ(h.Flash.Count.BytesProgrammed, 2u);
  const UINT8 data[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(ops->ProgramRange(ops, p + 3, 3, data), EFI_SUCCESS);
  EXPECT_EQ(p[5], 0x03);
  EXPECT_TRUE(h.ImageMatchesFlash());
  EXPECT_EQ(ops->EraseRange(ops, p + 1, 9), EFI_SUCCESS);  // unaligned
  EXPECT_EQ(h.Flash.Count.BytesErased, 9u);
  EXPECT_TRUE(h.ImageMatchesFlash());

  // Failures: the range is read back, so the image shows what the flash holds.
  p[20] = 0x00;
  p[21] = 0x00;
  // The first byte reaches the flash, the second does not. The read-back therefore keeps 0x00 at
  // p[20] and returns p[21] to 0xFF, although the test had composed 0x00 there.
  h.Flash.FailNthWrite(1, /*PartialBytes=*/1);
  EXPECT_EQ(ops->ProgramRange(ops, p + 20, 2, p + 20), EFI_DEVICE_ERROR);
  EXPECT_EQ(p[20], 0x00);
  EXPECT_EQ(p[21], 0xFF);
  EXPECT_TRUE(h.ImageMatchesFlash());
  h.Flash.FailNthErase(1);
  EXPECT_EQ(ops->EraseRange(ops, p + 20, 4), EFI_DEVICE_ERROR);
  EXPECT_EQ(p[20], 0x00);
  EXPECT_TRUE(h.ImageMatchesFlash());
  EXPECT_EQ(ops->EndWrite(ops, h.Image.data(), kArea), EFI_SUCCESS);
  EXPECT_EQ(h.Flash.Count.NorViolations, 0u);
}

// With an address delta of 0 the image is the flash itself: the erase result is the answer.
TEST(RangeOperations, ZeroDeltaEraseLeavesTheImageAlone) {
  ResetDriverState();
  std::vector<uint8_t> mem(64, 0x00);
  FlashStoreAccess& f = gState.Update.Flash;
  struct Dev {
    static EFI_STATUS EFIAPI Erase(UINT64, UINTN) { return EFI_DEVICE_ERROR; }
    static EFI_STATUS EFIAPI Read(UINT64, UINTN, VOID*) {
      ADD_FAILURE() << "no read-back expected";
      return EFI_SUCCESS;
    }
  };
  // Only read and erase are provided, so using another device operation here would call a null
  // pointer.
  FlashDevice dev = {Dev::Read, Dev::Erase, nullptr, nullptr, nullptr, nullptr};
  f.Device = &dev;
  f.AddressDelta = 0;
  EXPECT_EQ(FlashStoreAccessTable.EraseRange(&FlashStoreAccessTable, mem.data(), 8), EFI_DEVICE_ERROR);
  EXPECT_EQ(mem[0], 0x00);
}

TEST(MemoryStoreAccess, RebuildKeepsAValidHeaderRegion) {
  ResetDriverState();
  StatusCodeRecorder rec;
  gState.Update.StatusCode = rec.Protocol();
  // With both the protocol and its function set, reports go to the recorder without a lookup.
  gState.Update.ReportStatusCode = rec.Protocol()->ReportStatusCode;
  std::vector<uint8_t> img = FreshAreaImage(1024);
  // Everything behind the 96-byte header region is made non-erased, so the 0xFF values below can
  // only come from the rebuild.
  std::fill(img.begin() + 96, img.end(), 0x00);
  const StoreAccess* m = &MemoryStoreAccess;
  EXPECT_EQ(m->BeginRebuild(m, img.data(), img.size()), EFI_SUCCESS);
  EXPECT_EQ(img[95], 0xF0);
  EXPECT_EQ(img[96], 0xFF);
  EXPECT_EQ(img[1023], 0xFF);
  // There is no valid volume header in this buffer, so no region is kept and erasing starts at
  // byte 0.
  std::vector<uint8_t> plain(300, 0x00);
  gState.Flags.ExitBootServicesFlag = true;
  EXPECT_EQ(m->BeginRebuild(m, plain.data(), plain.size()), EFI_SUCCESS);
  EXPECT_EQ(plain[0], 0xFF);
  EXPECT_EQ(rec.CountOf(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS), 1u) << "none after exit boot services";
  UINT8 d[2] = {7, 8};
  EXPECT_EQ(m->ProgramRange(m, plain.data(), 2, d), EFI_SUCCESS);
  EXPECT_EQ(plain[1], 8);
  EXPECT_EQ(m->BeginWrite(m, nullptr, 0) && m->EndWrite(m, nullptr, 0), EFI_SUCCESS);
  // Memory has no second area and nothing to load or compare, so these calls succeed even with a
  // null image.
  EXPECT_EQ(m->EndRebuild(m, false, nullptr, 0, true), EFI_SUCCESS);
  EXPECT_EQ(m->LoadStore(m, nullptr, 0, false, nullptr), EFI_SUCCESS);
  EXPECT_EQ(m->CheckConsistency(m, nullptr), EFI_SUCCESS);
  ResetDriverState();
}

// ---------------------------------------------------------------------------------------------
// Status codes

StatusCodeRecorder* gLocatable = nullptr;
int gLocateCalls = 0;
EFI_STATUS EFIAPI FakeLocate(const EFI_GUID* Guid, VOID*, VOID** Interface) {
  gLocateCalls++;
  // Answers for the SMM status code GUID alone, so a lookup of the wrong protocol shows up as a
  // missing one. 16 is the size of a GUID.
  if (gLocatable == nullptr || std::memcmp(Guid, &EFI_SMM_STATUS_CODE_PROTOCOL_GUID, 16) != 0) return EFI_NOT_FOUND;
  *Interface = gLocatable->Protocol();
  return EFI_SUCCESS;
}

TEST(StatusCodes, LocatedAtFirstReportAndRetriedWhileMissing) {
  ResetDriverState();
  EFI_SMM_SYSTEM_TABLE2 smst = {};
  smst.SmmLocateProtocol = FakeLocate;
  gState.Startup.Smst = &smst;
  StatusCodeRecorder rec;
  gLocatable = nullptr;
  gLocateCalls = 0;
  EXPECT_EQ(ReportStoreStatus(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS), EFI_NOT_FOUND);
  gLocatable = &rec;
  EXPECT_EQ(ReportStoreStatus(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS), EFI_SUCCESS);
  EXPECT_EQ(ReportStoreStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, FLASH_UPDATE_FAIL), EFI_SUCCESS);
  // The failed lookup was not remembered, so the second report tried again; the third used the
  // stored protocol.
  EXPECT_EQ(gLocateCalls, 2) << "kept after the first success";
  // The first report is lost, not queued, so the flash failure is at index 1.
  ASSERT_EQ(rec.Reports.size(), 2u);
  EXPECT_EQ(rec.Reports[1].Type, 0x80000002u);
  EXPECT_EQ(rec.Reports[1].Value, 0x00051008u);
  EXPECT_EQ(rec.Reports[1].Instance, 0u);
  EXPECT_EQ(std::memcmp(&rec.Reports[1].CallerId, &VariableStatusCallerId, 16), 0);
  EXPECT_FALSE(rec.Reports[1].HadData);
  // The type filter.
  struct {
    uint32_t Type;
    bool Passed;
  } types[] = {{1, true}, {2, true}, {3, true}, {0x80000003, true}, {0x4, true}, {0x4300, true},
               {0x0, false}, {0x10, false}, {0x4200, false}, {0x0300, false}, {0x8, false}};
  // A refused type shows as EFI_UNSUPPORTED. The low byte alone does not decide: 0x4300 passes
  // while 0x4200 and 0x0300 do not.
  for (auto t : types) EXPECT_EQ(ReportStoreStatus(t.Type, 1) != EFI_UNSUPPORTED, t.Passed) << std::hex << t.Type;
  gLocatable = nullptr;
  ResetDriverState();
}

TEST(StatusCodes, FlashFailuresAreReportedAndWriteFailuresNotAfterExitBootServices) {
  for (bool ebs : {false, true}) {
    FlashStoreHarness h(kArea, true);
    ASSERT_FALSE(EFI_ERROR(h.Boot()));
    // Set after the load, so only the operations below run as if boot services had ended.
    gState.Flags.ExitBootServicesFlag = ebs;
    h.StatusCodes.Clear();
    h.Flash.FailNthWriteEnable(1);
    EXPECT_NE(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
    h.Flash.FailNthWrite(1);
    EXPECT_NE(h.Set(u"A", TestGuidA, NV_BS_RT, {1}), EFI_SUCCESS);
    // One report for the failed write enable and one for the failed write. Both are held back once
    // the flag is set.
    EXPECT_EQ(h.StatusCodes.CountOf(0x80000002, 0x00051008), ebs ? 0u : 2u);
    const StoreAccess* ops = h.Ops();
    h.Flash.FailNthErase(1);
    EXPECT_EQ(ops->BeginRebuild(ops, h.Image.data(), kArea), EFI_DEVICE_ERROR);
    // The erase failure adds one in either case: 2 + 1 = 3 before the flag, 0 + 1 = 1 after it.
    EXPECT_EQ(h.StatusCodes.CountOf(0x80000002, 0x00051008), ebs ? 1u : 3u) << "erase failures always";
    EXPECT_EQ(h.StatusCodes.CountOf(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS), ebs ? 0u : 1u);
  }
}

TEST(ConvertPointers, ConvertsAreasAndDeviceInOrder) {
  ResetDriverState();
  // Static, because the member function of a local struct cannot use the test's automatic
  // variables.
  static std::vector<VOID**> seen;
  seen.clear();
  struct Rt {
    static EFI_STATUS EFIAPI Convert(UINTN Disposition, VOID** Address) {
      // Disposition 0 means that the pointer must not be null. An absent spare therefore has to be
      // skipped, not passed on.
      EXPECT_EQ(Disposition, 0u);
      seen.push_back(Address);
      *Address = (VOID*)((uintptr_t)*Address + 0x1000);
      return EFI_SUCCESS;
    }
  };
  EFI_RUNTIME_SERVICES rt = {};
  rt.ConvertPointer = Rt::Convert;
  gState.Startup.RuntimeServices = &rt;
  FlashStoreAccess& f = gState.Update.Flash;
  FlashDevice dev = {};
  f.MainArea = 0xFF000000;
  f.SpareArea = 0;
  f.Device = &dev;
  UINT8 image[16];
  // The operation table is constant: only the state's pointers move.
  const StoreAccess* ops = &FlashStoreAccessTable;
  EXPECT_EQ(ops->ConvertPointers(ops, image), EFI_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (VOID**)&f.MainArea);
  EXPECT_EQ(seen[1], (VOID**)&f.Device);
  // The delta uses the converted main address, 0xFF000000 + 0x1000, and the image address as
  // passed in. It has to be computed after MainArea is converted.
  EXPECT_EQ(f.AddressDelta, (INT64)(0xFF001000ull - (uint64_t)(uintptr_t)image));
  seen.clear();
  f.SpareArea = 0xFF100000;
  EXPECT_EQ(ops->ConvertPointers(ops, image), EFI_SUCCESS);
  // With a spare present its address is converted between main and the device, making three calls.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (VOID**)&f.SpareArea);
  EXPECT_EQ(seen[2], (VOID**)&f.Device);
  ResetDriverState();
}

}  // namespace
