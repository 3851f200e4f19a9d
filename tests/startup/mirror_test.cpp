// The mirror after writes copies only what changed; the pre-SMM stage's images must still be
// byte-equal to the driver's after every kind of change.
#include <functional>

#include "host/client.h"
#include "startup_fixture.h"

namespace {

const EFI_GUID kVendor = {0x3A1C0E55, 0x6D2B, 0x4F10, {0x81, 0x22, 0x93, 0x44, 0xA5, 0x06, 0xB7, 0x58}};
constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::vector<uint8_t> Value(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> V(Size);
  for (size_t I = 0; I < Size; I++) V[I] = uint8_t(Seed * 31 + I * 7);
  return V;
}

// Empty when equal, else where the first difference is.
std::string Difference(const VariableStore* S, const std::vector<uint8_t>& Peer) {
  if (S == nullptr) return "no store";
  if (Peer.size() != S->Size) return "sizes differ";
  for (size_t I = 0; I < Peer.size(); I++) {
    if (Peer[I] != S->Base[I]) return "first difference at offset " + std::to_string(I);
  }
  return "";
}

void ExpectPeerEqual(HostPlatform& P) {
  EXPECT_EQ(Difference(Stores().NvStore, P.Peer().NvImage), "") << "non-volatile image";
  EXPECT_EQ(Difference(Stores().VolatileStore, P.Peer().VolatileImage), "") << "volatile image";
}

struct Step {
  const char* What;
  std::function<void(HostPlatform&, VariableClient&)> Run;
};

TEST(MirrorOfChanges, PeerImagesStayByteEqualThroughEveryKindOfChange) {
  HostOptions O;
  O.StoreSize = 0x8000;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  SKIP_UNLESS_WRITES_BUILT();
  VariableClient C(P);
  auto Set = [&C](const std::u16string& Name, uint32_t Attributes, const std::vector<uint8_t>& Data) {
    ASSERT_EQ(C.SetVariable(Name, kVendor, Attributes, Data), EFI_SUCCESS);
  };

  const std::vector<Step> Steps = {
      {"new non-volatile", [&](HostPlatform&, VariableClient&) { Set(u"First", kNv, Value(40, 1)); }},
      {"new volatile", [&](HostPlatform&, VariableClient&) { Set(u"Scratchpad", kVolatile, Value(24, 2)); }},
      {"update", [&](HostPlatform&, VariableClient&) { Set(u"First", kNv, Value(40, 3)); }},
      {"append", [&](HostPlatform&, VariableClient&) { Set(u"First", kNv | EFI_VARIABLE_APPEND_WRITE, Value(9, 4)); }},
      {"update volatile", [&](HostPlatform&, VariableClient&) { Set(u"Scratchpad", kVolatile, Value(30, 5)); }},
      {"new GUID", [&](HostPlatform&, VariableClient& Client) {
         const EFI_GUID Other = {0x11112222, 0x3333, 0x4444, {5, 5, 6, 6, 7, 7, 8, 8}};
         ASSERT_EQ(Client.SetVariable(u"Elsewhere", Other, kNv, Value(12, 6)), EFI_SUCCESS);
       }},
      {"delete non-volatile", [&](HostPlatform&, VariableClient&) { Set(u"First", kNv, {}); }},
      {"delete volatile", [&](HostPlatform&, VariableClient&) { Set(u"Scratchpad", kVolatile, {}); }},
      {"rebuild",
       [&](HostPlatform& Platform, VariableClient&) {
         // Updates until the store no longer holds the superseded values and is compacted.
         const uint64_t Erases = Platform.Flash().Count.Erases;
         for (uint8_t Round = 0; Round < 200 && Platform.Flash().Count.Erases == Erases; Round++) {
           Set(u"Churn", kNv, Value(700, Round));
           ExpectPeerEqual(Platform);
         }
         EXPECT_GT(Platform.Flash().Count.Erases, Erases) << "the store never rebuilt";
       }},
      {"failed write, recovered by a rebuild",
       [&](HostPlatform& Platform, VariableClient&) {
         // The record's write fails half-way; the image takes back what flash holds and the
         // write goes into a rebuilt store.
         Platform.Flash().FailNthWrite(1, 5);
         Set(u"Torn", kNv, Value(60, 7));
         Platform.Flash().ClearFaults();
       }},
      {"failed request",
       [&](HostPlatform& Platform, VariableClient& Client) {
         // The record is programmed, its signature is not: the request fails with the record
         // left unsigned in the image, and nothing is mirrored. Those bytes reach the peer with
         // the next write that succeeds, which lands behind them.
         Platform.Flash().FailNthWrite(2);
         EXPECT_EQ(Client.SetVariable(u"Unsigned", kVendor, kNv, Value(90, 11)), EFI_DEVICE_ERROR);
         Platform.Flash().ClearFaults();
         Set(u"AfterFailure", kNv, Value(16, 8));
       }},
      {"reload after the flash changed underneath",
       [&](HostPlatform& Platform, VariableClient&) {
         // A damaged signature in the area that the image was read from: the write first reads
         // the store again and puts the old view back.
         const uint64_t Current = gState.Update.Flash.MainArea;
         Platform.Flash().At(Current)[40] ^= 0xFF;
         Set(u"AfterReload", kNv, Value(20, 9));
       }},
      {"update after the reload", [&](HostPlatform&, VariableClient&) { Set(u"AfterReload", kNv, Value(20, 10)); }},
  };
  for (const Step& S : Steps) {
    SCOPED_TRACE(S.What);
    S.Run(P, C);
    if (HasFatalFailure()) return;
    ExpectPeerEqual(P);
  }
  EXPECT_EQ(P.Peer().MirrorStatus[0], 0);
  EXPECT_FALSE(gState.Flags.MirrorDisabled);
  EXPECT_EQ(P.Flash().Count.NorViolations, 0u);
}

TEST(MirrorOfChanges, AnUpdateCopiesOnlyTheBytesItChanged) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  SKIP_UNLESS_WRITES_BUILT();
  VariableClient C(P);
  ASSERT_EQ(C.SetVariable(u"Counter", kVendor, kNv, Value(8, 1)), EFI_SUCCESS);
  // A mark in the peer's copy of the free space far behind the records: a mirror of the whole
  // image would overwrite it, a mirror of the write's bytes leaves it.
  std::vector<uint8_t>& Peer = P.Peer().NvImage;
  const size_t Mark = Peer.size() / 2;
  ASSERT_EQ(Stores().NvStore->Base[Mark], 0xFF);
  Peer[Mark] = 0x00;
  ASSERT_EQ(C.SetVariable(u"Counter", kVendor, kNv, Value(8, 2)), EFI_SUCCESS);
  EXPECT_EQ(Peer[Mark], 0x00);
  Peer[Mark] = 0xFF;
  ExpectPeerEqual(P);
}

}  // namespace

namespace {

// Changes noted in any order, overlapping, touching or scattered over more places than the
// mirror keeps ranges for: every noted byte reaches the peer.
TEST(MirrorOfChanges, EveryNotedRangeReachesThePeer) {
  const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> Cases = {
      {{5000, 5010}},
      {{9000, 9004}, {100, 120}},                             // out of order
      {{300, 400}, {350, 500}, {500, 520}, {290, 301}},       // overlapping and touching
      {{100, 101}, {9000, 9001}, {200, 201}, {8000, 8001}, {300, 301}, {7000, 7001}, {50000, 50001}},
      {{60000, 65536}, {0, 16}, {30000, 30002}, {1000, 1001}, {20000, 20100}, {40000, 40001}},
  };
  for (size_t K = 0; K < Cases.size(); K++) {
    SCOPED_TRACE(K);
    HostPlatform P;
    ASSERT_EQ(P.Boot(), EFI_SUCCESS);
    VariableStore* Nv = Stores().NvStore;
    ASSERT_EQ(Nv->Size, 65536u);
    uint8_t Seed = 1;
    for (const auto& [Low, High] : Cases[K]) {
      for (uint64_t I = Low; I < High; I++) Nv->Base[I] ^= Seed;
      NoteImageChange(Nv->Base + Low, High - Low);
      Seed++;
    }
    MirrorStoreChanges(TRUE, FALSE);
    ExpectPeerEqual(P);
  }
}

TEST(MirrorOfChanges, NotesAreClippedToTheImage) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  VariableStore* Nv = Stores().NvStore;
  uint8_t Elsewhere[64] = {};
  NoteImageChange(Elsewhere, sizeof(Elsewhere));
  NoteImageChange(Nv->Base + Nv->Size, 4096);
  NoteImageChange(Nv->Base - 16, 32);  // its last 16 bytes are the image's first
  Nv->Base[3] ^= 0x10;
  MirrorStoreChanges(TRUE, FALSE);
  ExpectPeerEqual(P);
}

}  // namespace
