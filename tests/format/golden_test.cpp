// The on-flash bytes the driver writes, spelled out literally: a changed offset, flag, size or
// state value fails here even when the driver and its readers change together. Each case boots
// the real driver over erased flash, writes through the variable SMI handler as the operating
// system would, and reads the emulated flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/auth_builder.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kAreaSize = 0x10000;
constexpr uint32_t kNvBsRt = 0x07;
constexpr uint32_t kNvBsRtTimeAuth = 0x27;

// {5A1E0C3B-2D44-4F1E-8C90-13579BDF2468} and its 16 bytes as a GUID slot holds them.
constexpr EFI_GUID kVendor = {0x5A1E0C3B, 0x2D44, 0x4F1E, {0x8C, 0x90, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};
const Bytes kVendorSlot = {0x3B, 0x0C, 0x1E, 0x5A, 0x44, 0x2D, 0x1E, 0x4F,
                           0x8C, 0x90, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68};
// The global variable GUID {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}.
const Bytes kGlobalSlot = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                           0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};

// The area header of a fresh store, as the driver writes it for an area of 0x10000 bytes.
Bytes FreshHeader(uint8_t StoredState) {
  return {
      // zero vector
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      // file-system GUID {FFF12B8D-7696-4C8B-A985-2747075B4F50}
      0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C, 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // FvLength 0x10000
      '_', 'F', 'V', 'H',                              // signature
      0xFF, 0xFE, 0x04, 0x00,                          // attributes
      0x48, 0x00,                                      // header length 72
      0x2A, 0xF9,                                      // checksum: the 36 words sum to 0
      0x00, 0x00,                                      // no extension
      0x00,                                            // reserved
      0x02,                                            // revision
      0x10, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  // block map: 16 blocks of 0x1000
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // its end
      // the file header at 72: name {CEF5B9A3-476D-497F-9FDC-E98143E0422C}
      0xA3, 0xB9, 0xF5, 0xCE, 0x6D, 0x47, 0x7F, 0x49, 0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C,
      0x37, 0xAA,        // header and data checks
      0x01,              // type: raw
      0x00,              // attributes
      0xB8, 0xFF, 0x00,  // size: the area less the volume header
      StoredState,
  };
}

Bytes Slice(const Bytes& B, size_t Offset, size_t Size) {
  return Bytes(B.begin() + static_cast<ptrdiff_t>(Offset), B.begin() + static_cast<ptrdiff_t>(Offset + Size));
}

// Offsets where two flash images differ.
std::vector<size_t> Changes(const Bytes& Before, const Bytes& After) {
  std::vector<size_t> Out;
  for (size_t I = 0; I < Before.size(); I++)
    if (Before[I] != After[I]) Out.push_back(I);
  return Out;
}

// Whether every changed offset lies in one of the ranges (offset, size).
bool OnlyWithin(const std::vector<size_t>& Changed, const std::vector<std::pair<size_t, size_t>>& Ranges) {
  for (size_t I : Changed) {
    bool In = false;
    for (const auto& [Offset, Size] : Ranges) In = In || (I >= Offset && I < Offset + Size);
    if (!In) return false;
  }
  return true;
}

struct FreshStore {
  HostPlatform P;
  VariableClient C;

  explicit FreshStore(HostOptions O = {}) : P(Prepared(std::move(O))), C(P) {}
  static HostOptions Prepared(HostOptions O) {
    O.StoreSize = kAreaSize;
    O.SpareArea = true;
    return O;
  }
  const Bytes& Flash() { return P.Flash().Bytes(); }
  // The offset of the area the driver keeps its store in: the one whose state byte says
  // "written here" (0xF0).
  size_t LiveArea() {
    const bool Main = Flash()[95] == 0xF0, Spare = Flash()[kAreaSize + 95] == 0xF0;
    EXPECT_NE(Main, Spare) << "exactly one area is live";
    return Main ? 0 : kAreaSize;
  }
};

TEST(GoldenBytes, AFreshStoreGetsOneHeaderInBothAreas) {
  FreshStore S;
  ASSERT_EQ(S.P.Boot(), EFI_SUCCESS);
  const size_t Live = S.LiveArea();
  const size_t Other = kAreaSize - Live;
  EXPECT_EQ(Slice(S.Flash(), Live, 96), FreshHeader(0xF0));
  // The fresh store is made by a rebuild: the area it started from is left superseded.
  EXPECT_EQ(Slice(S.Flash(), Other, 96), FreshHeader(0xE0));
}

TEST(GoldenBytes, AFullRecordWithAGuidSlotAndOneByteName) {
  FreshStore S;
  ASSERT_EQ(S.P.Boot(), EFI_SUCCESS);
  const size_t Live = S.LiveArea();
  const size_t Top = Live + kAreaSize;
  // Start-up wrote "HwErrRecSupport" under the global GUID: slot 0, the area's last 16 bytes.
  EXPECT_EQ(Slice(S.Flash(), Top - 16, 16), kGlobalSlot);

  const Bytes Before = S.Flash();
  ASSERT_EQ(S.C.SetVariable(u"A", kVendor, kNvBsRt, {0x11, 0x22}), EFI_SUCCESS);
  const auto Changed = Changes(Before, S.Flash());
  ASSERT_FALSE(Changed.empty());
  const size_t At = Changed.front();

  const Bytes Record = {'N', 'V', 'A', 'R',  // signature
                        0x0F, 0x00,          // size 15
                        0xFF, 0xFF, 0xFF,    // no next record
                        0x83,                // valid, one-byte name, runtime
                        0x01,                // GUID slot 1
                        'A', 0x00,           // the name and its terminator
                        0x11, 0x22};         // data
  EXPECT_EQ(Slice(S.Flash(), At, Record.size()), Record);
  // Slot 1 is the 16 bytes below slot 0.
  EXPECT_EQ(Slice(S.Flash(), Top - 32, 16), kVendorSlot);
  EXPECT_TRUE(OnlyWithin(Changed, {{At, Record.size()}, {Top - 32, 16}}))
      << "the record and its GUID slot, nothing else";
}

TEST(GoldenBytes, AnUpdateIsAContinuationLinkedFromThePreviousRecord) {
  FreshStore S;
  ASSERT_EQ(S.P.Boot(), EFI_SUCCESS);
  ASSERT_EQ(S.C.SetVariable(u"A", kVendor, kNvBsRt, {0x11, 0x22}), EFI_SUCCESS);
  const Bytes Before = S.Flash();
  ASSERT_EQ(S.C.SetVariable(u"A", kVendor, kNvBsRt, {0x33}), EFI_SUCCESS);
  const auto Changed = Changes(Before, S.Flash());
  ASSERT_FALSE(Changed.empty());

  // The link: bytes 6..8 of the first record, the forward distance to the continuation.
  const size_t First = Changed.front() - 6;
  EXPECT_EQ(Slice(S.Flash(), First, 4), (Bytes{'N', 'V', 'A', 'R'}));
  EXPECT_EQ(Slice(S.Flash(), First + 6, 3), (Bytes{0x0F, 0x00, 0x00}));
  const Bytes Continuation = {'N', 'V', 'A', 'R',  // signature
                              0x0B, 0x00,          // size 11
                              0xFF, 0xFF, 0xFF,    // no next record
                              0x88,                // valid, data only (the runtime bit is the first record's)
                              0x33};               // data
  EXPECT_EQ(Slice(S.Flash(), First + 0x0F, Continuation.size()), Continuation);
  EXPECT_TRUE(OnlyWithin(Changed, {{First + 6, 3}, {First + 0x0F, Continuation.size()}}))
      << "the link and the continuation, nothing else";
}

TEST(GoldenBytes, ATimeBasedVariableKeepsItsStampInExtendedHeaders) {
  // The defaults hold "VendorKeysNv", without which start-up leaves the signature service unused.
  HostOptions O;
  O.DefaultsFile =
      hostdefaults::BuildDefaultsFile(hostdefaults::StandardDefaults(), hostdefaults::ManufacturingDefaults());
  FreshStore S(std::move(O));
  ASSERT_EQ(S.P.Boot(), EFI_SUCCESS);
  const size_t Top = S.LiveArea() + kAreaSize;

  const authkit::Key& Signer = authkit::SharedKey("golden bytes");
  const Bytes Stamp = authkit::Time(2026, 12, 25, 5, 0, 0);  // 1798174800 s after 1970
  const Bytes Before = S.Flash();
  ASSERT_EQ(S.C.SetVariable(u"T", kVendor, kNvBsRtTimeAuth,
                            authkit::Auth2(u"T", kVendor, kNvBsRtTimeAuth, Stamp, {0x44}, &Signer)),
            EFI_SUCCESS);
  const auto Changed = Changes(Before, S.Flash());
  ASSERT_FALSE(Changed.empty());
  const size_t At = Changed.front();

  const Bytes Head = {'N', 'V', 'A', 'R',  // signature
                      0x39, 0x00,          // size 57: 10 + 1 + 2 + 1 + 43
                      0xFF, 0xFF, 0xFF,    // no next record
                      0xD3};               // valid, authenticated, extended header, one-byte name, runtime
  EXPECT_EQ(Slice(S.Flash(), At, Head.size()), Head);
  const uint8_t Slot = S.Flash()[At + 10];
  EXPECT_EQ(Slice(S.Flash(), Top - 16 - 16 * size_t{Slot}, 16), kVendorSlot);
  EXPECT_EQ(Slice(S.Flash(), At + 11, 3), (Bytes{'T', 0x00, 0x44}));  // name, terminator, data

  // The extended header: kind, the stamp in seconds since 1970, the owner's key digest, size.
  const size_t Ext = At + 14;
  EXPECT_EQ(S.Flash()[Ext], 0x20);  // time-based
  EXPECT_EQ(Slice(S.Flash(), Ext + 1, 8), (Bytes{0x50, 0xF8, 0x2D, 0x6B, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Slice(S.Flash(), Ext + 9, 32), authkit::Sha256(authkit::CertificateDer(Signer)))
      << "the digest of the signer's certificate";
  EXPECT_EQ(Slice(S.Flash(), Ext + 41, 2), (Bytes{0x2B, 0x00}));  // 43
  EXPECT_TRUE(OnlyWithin(Changed, {{At, 0x39}, {Top - 16 - 16 * size_t{Slot}, 16}}))
      << "the record and its GUID slot, nothing else";

  // A later signed value: a continuation whose short extended header carries the new stamp.
  const Bytes Later = authkit::Time(2026, 12, 25, 6, 0, 0);  // 3600 s on
  const Bytes Between = S.Flash();
  ASSERT_EQ(S.C.SetVariable(u"T", kVendor, kNvBsRtTimeAuth,
                            authkit::Auth2(u"T", kVendor, kNvBsRtTimeAuth, Later, {0x55}, &Signer)),
            EFI_SUCCESS);
  const auto Update = Changes(Between, S.Flash());
  ASSERT_FALSE(Update.empty());
  EXPECT_EQ(Update.front(), At + 6) << "the lowest change is the first record's link";
  const size_t Next = At + 0x39;
  EXPECT_EQ(Slice(S.Flash(), At + 6, 3), (Bytes{0x39, 0x00, 0x00}));
  const Bytes Continuation = {'N', 'V', 'A', 'R',  // signature
                              0x16, 0x00,          // size 22: 10 + 1 + 11
                              0xFF, 0xFF, 0xFF,    // no next record
                              0xD8,                // valid, authenticated, extended header, data only
                              0x55,                // data
                              0x00,                // kind: none, the first record names it
                              0x60, 0x06, 0x2E, 0x6B, 0x00, 0x00, 0x00, 0x00,  // 1798178400 s
                              0x0B, 0x00};         // 11
  EXPECT_EQ(Slice(S.Flash(), Next, Continuation.size()), Continuation);
  EXPECT_TRUE(OnlyWithin(Update, {{At + 6, 3}, {Next, Continuation.size()}}));
}

// Which area a boot loads is decided by the two stored state bytes and the volume headers'
// lengths: here both areas hold a complete store, the main one with "A" = 1, the spare one with
// "A" = 2. The bytes are literal, so a changed state constant or preference fails here. An area
// written outside the driver (0xF8) wins over one the driver wrote (0xF0) and is adopted: its
// byte becomes 0xF0; no other state byte changes. An area whose FvLength is not the area size
// never wins over a good one. The pre-SMM stage reads the store from the same area.
TEST(GoldenBytes, TheStateBytesChooseTheAreaABootLoads) {
  struct Case {
    uint8_t Main, Spare;            // the stored state bytes before the boot
    int WrongLength;                // the area whose FvLength is broken: 0 main, 1 spare, -1 none
    uint8_t Value;                  // "A" as the booted driver reads it: 1 from main, 2 from spare
    uint8_t MainAfter, SpareAfter;  // the state bytes after the boot
  } const Cases[] = {
      {0xF0, 0xF0, -1, 1, 0xF0, 0xF0},  // a tie: the main area
      {0xF0, 0xE0, -1, 1, 0xF0, 0xE0},  // the spare area is superseded
      {0xE0, 0xF0, -1, 2, 0xE0, 0xF0},
      {0xE0, 0xE0, -1, 1, 0xE0, 0xE0},  // both superseded: still complete, a tie
      {0xFC, 0xF0, -1, 2, 0xFC, 0xF0},  // a rebuild into the main area never finished
      {0xF0, 0xFC, -1, 1, 0xF0, 0xFC},
      {0xFF, 0xF0, -1, 2, 0xFF, 0xF0},  // no state at all
      {0xF8, 0xF0, -1, 1, 0xF0, 0xF0},  // written outside the driver: taken up
      {0xF0, 0xF8, -1, 2, 0xF0, 0xF0},
      {0xF8, 0xE0, -1, 1, 0xF0, 0xE0},
      {0xE0, 0xF8, -1, 2, 0xE0, 0xF0},
      {0xE0, 0xF0, 1, 1, 0xE0, 0xF0},  // the spare's FvLength is wrong: the superseded main area
      {0xF0, 0xF0, 0, 2, 0xF0, 0xF0},
  };
  FreshStore S;
  ASSERT_EQ(S.P.Boot(), EFI_SUCCESS);
  const size_t Live = S.LiveArea();
  ASSERT_EQ(S.C.SetVariable(u"A", kVendor, kNvBsRt, {0x01}), EFI_SUCCESS);
  const Bytes One = Slice(S.Flash(), Live, kAreaSize);
  ASSERT_EQ(S.C.SetVariable(u"A", kVendor, kNvBsRt, {0x02}), EFI_SUCCESS);
  const Bytes Two = Slice(S.Flash(), Live, kAreaSize);
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "main 0x" << int{C.Main} << ", spare 0x" << int{C.Spare}
                                      << ", wrong FvLength in " << C.WrongLength);
    Bytes& Flash = S.P.Flash().Bytes();
    std::copy(One.begin(), One.end(), Flash.begin());
    std::copy(Two.begin(), Two.end(), Flash.begin() + static_cast<ptrdiff_t>(kAreaSize));
    Flash[95] = C.Main;
    Flash[kAreaSize + 95] = C.Spare;
    if (C.WrongLength >= 0) Flash[C.WrongLength * kAreaSize + 35] = 0x01;  // FvLength 0x01010000
    S.P.Reset();
    S.P.Prepare();
    Bytes Staged;
    ASSERT_EQ(S.P.Peer().ReadVariable(u"A", kVendor, &Staged, nullptr), EFI_SUCCESS) << "the pre-SMM stage";
    EXPECT_EQ(Staged, Bytes{C.Value}) << "the pre-SMM stage's store";
    ASSERT_EQ(S.P.Boot(), EFI_SUCCESS);
    Bytes Data;
    ASSERT_EQ(S.C.GetVariable(u"A", kVendor, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, Bytes{C.Value});
    EXPECT_EQ(S.Flash()[95], C.MainAfter);
    EXPECT_EQ(S.Flash()[kAreaSize + 95], C.SpareAfter);
  }
}
}  // namespace
