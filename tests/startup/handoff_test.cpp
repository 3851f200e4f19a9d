// The store build from the store-location HOB, the takeover of the pre-SMM stage's images and
// the mirror back to them.
#include "startup/handoff.h"
#include "services/set_variable.h"

#include <functional>

#include "host/client.h"
#include "startup_fixture.h"

namespace {

// Checks how the driver builds its stores, takes over the images of the pre-SMM stage, called the
// peer, and mirrors changes back to it. Most tests shape the input in two steps: HostOptions
// before the platform exists, then edits to the peer or to flash after Prepare and before Boot.
// Boot consumes that input, and the result is read from Stores(), gState, the flash bytes and the
// peer's images. MirrorStatus carries the mirror's signals: element 0 says it has stopped, element
// 1 collects bits for the images updated. The bits add up, so tests clear them before the change
// they examine.
const EFI_GUID kVendor = {0x5EEDF00D, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

// Returns a copy of the bytes, so it can be compared directly with the peer's vectors and does not
// follow later changes to the store.
std::vector<uint8_t> Image(const VariableStore* S) { return std::vector<uint8_t>(S->Base, S->Base + S->Size); }

// The search begins behind the store's own header. Passing HeaderSize lets the same helper serve
// stores with a 96-byte area header and stores without one.
bool Holds(const VariableStore* S, const std::u16string& Name, const EFI_GUID& Guid) {
  return hostnvar::FindVariable(S->Base, S->Size, S->HeaderSize, Name, Guid, nullptr, nullptr);
}

// This is pointer arithmetic within the Stores array, so S must point to an element of that array.
size_t IndexOf(const VariableStore* S) { return static_cast<size_t>(S - Stores().Stores); }

// A flash area holding a fresh header and the given variables.
void WriteArea(HostPlatform& P, uint64_t Address, const std::vector<std::pair<std::u16string, std::vector<uint8_t>>>& Vars,
               const EFI_GUID& Guid = kVendor) {
  const uint64_t Size = P.Options().StoreSize;
  uint8_t* Area = P.Flash().At(Address);
  // The area is filled with 0xFF, the erased state, before the header and the records go in.
  // Whatever it held before is lost, so further records must be appended after this helper has
  // run.
  std::memset(Area, 0xFF, Size);
  hostnvar::WriteFreshAreaHeader(Area, Size);
  for (const auto& [Name, Data] : Vars) {
    // A failed assertion leaves only this helper, and the calling test carries on. The 96 is the
    // header size, which tells AppendRecord where the records begin.
    ASSERT_TRUE(hostnvar::AppendRecord(Area, Size, 96, Name, Guid, 3, Data));
  }
}

// A defaults container: a header-less NVAR image with one variable.
std::vector<uint8_t> DefaultsImage(const std::u16string& Name) {
  std::vector<uint8_t> Img(2048, 0xFF);
  // EXPECT is used because GoogleTest's ASSERT macros need a function that returns void, and this
  // one returns the image.
  EXPECT_TRUE(hostnvar::AppendRecord(Img.data(), Img.size(), 0, Name, kVendor, 3, {1, 2, 3}));
  return Img;
}

TEST(BuildStores, WithoutHobTheNonVolatileStoreIsAMemoryImageFromThePeer) {
  HostOptions O;
  O.StoreLocationHob = false;
  HostPlatform P(O);
  // Prepare creates the peer's images, so a variable can be added to them before the driver takes
  // them over in Boot.
  P.Prepare();
  ASSERT_TRUE(P.Peer().AddNvVariable(u"PeerNv", kVendor, 3, {0xAB, 0xCD}));
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);

  const StoreSet& Set = Stores();
  ASSERT_NE(Set.NvStore, nullptr);
  EXPECT_EQ(Set.SetFlags & SET_MEMORY_ONLY, SET_MEMORY_ONLY);
  EXPECT_EQ(Set.NvStore->Size, 196608u);
  EXPECT_EQ(Set.NvStore->HeaderSize, 0u);
  EXPECT_EQ(Set.NvStore->Access, &MemoryStoreAccess);
  // The working size here is the store size of 196608 bytes, so scratch comes to 3 * 196608 =
  // 589824 bytes.
  EXPECT_EQ(Set.ScratchSize, 3u * 196608u);
  EXPECT_TRUE(P.InSmram(Set.NvStore->Base, Set.NvStore->Size));
  // Its content came from the peer during the takeover.
  EXPECT_TRUE(Holds(Set.NvStore, u"PeerNv", kVendor));
  EXPECT_EQ(Image(Set.NvStore), P.Peer().NvImage);
  // No flash was looked for.
  EXPECT_EQ(CountCalls(P, "SmmLocateProtocol(FlashDeviceProviderGuid)"), 0u);
  EXPECT_EQ(P.Flash().Count.Reads, 0u);
}

TEST(BuildStores, VolatileStoreIsLastAndMemoryBacked) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  const StoreSet& Set = Stores();
  ASSERT_NE(Set.VolatileStore, nullptr);
  // The store count depends on which defaults containers exist, so the position is checked against
  // StoreCount - 1 and not against a fixed index.
  EXPECT_EQ(IndexOf(Set.VolatileStore), Set.StoreCount - 1);
  EXPECT_EQ(Set.VolatileStore->Size, 65536u);
  EXPECT_EQ(Set.VolatileStore->HeaderSize, 0u);
  EXPECT_EQ(Set.VolatileStore->StoreFlags, 0u);
  EXPECT_EQ(Set.VolatileStore->Access, &MemoryStoreAccess);
  EXPECT_TRUE(P.InSmram(Set.VolatileStore->Base, 65536));
  EXPECT_EQ(Set.NvStore->Access, &FlashStoreAccessTable);
  // The two areas of the HOB, in either order (formatting the erased flash switches them).
  const auto Areas = std::minmax(gState.Update.Flash.MainArea, gState.Update.Flash.SpareArea);
  // The pair was sorted beforehand, so the lower address is expected to be the main area of the
  // HOB whichever role it has now. Comparing MainArea directly would fail once formatting has
  // switched the two.
  EXPECT_EQ(Areas.first, P.MainAreaAddress());
  EXPECT_EQ(Areas.second, P.SpareAreaAddress());
  EXPECT_EQ(Set.NvStore->HeaderSize, 96u);
}

struct SizeCase {
  uint64_t StoreSize;
  uint64_t Scratch;
};

class StoreSizes : public ::testing::TestWithParam<SizeCase> {};

// The three cases fit a working size that is the larger of the store size and 65536, the size of
// the volatile store. A 16384-byte store still gets 3 * 65536 = 196608 bytes, while a 131072-byte
// store gets 3 * 131072 = 393216.
TEST_P(StoreSizes, ScratchIsThreeTimesTheWorkingSize) {
  HostOptions O;
  O.StoreSize = GetParam().StoreSize;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Stores().NvStore->Size, GetParam().StoreSize);
  EXPECT_EQ(Stores().ScratchSize, GetParam().Scratch);
  EXPECT_TRUE(P.InSmram(Stores().ScratchBase, Stores().ScratchSize));
}

INSTANTIATE_TEST_SUITE_P(BuildStores, StoreSizes,
                         ::testing::Values(SizeCase{16384, 196608}, SizeCase{65536, 196608},
                                           SizeCase{131072, 393216}));

// An empty optional leaves the platform's normal value in the HOB, so each case spoils one field
// and shows that either zero is enough for a refusal.
struct BadHobCase {
  const char* Name;
  std::optional<uint64_t> Address;
  std::optional<uint32_t> Size;
};

class BadHob : public ::testing::TestWithParam<BadHobCase> {};

TEST_P(BadHob, ZeroAddressOrSizeStopsTheDriver) {
  HostOptions O;
  O.HobNvStoreAddress = GetParam().Address;
  O.HobNvStoreSize = GetParam().Size;
  // Two flags are set so that the clearing can be seen to be selective: the reset request must go
  // and SET_MFG_MODE must stay, even though the entry fails afterwards.
  O.HobFlags = SET_RESET_REQUESTED | SET_MFG_MODE;
  HostPlatform P(O);
  EXPECT_EQ(P.Boot(), EFI_INVALID_PARAMETER);
  // The reset request was taken out of the HOB as soon as it was read.
  ASSERT_NE(P.StoreHob(), nullptr);
  EXPECT_EQ(P.StoreHob()->HobStoreFlags, SET_MFG_MODE);
  EXPECT_EQ(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid), nullptr);
  EXPECT_FALSE(P.SmramPoolLive(P.SmramMapBuffer()));
}

INSTANTIATE_TEST_SUITE_P(BuildStores, BadHob,
                         ::testing::Values(BadHobCase{"ZeroAddress", 0, std::nullopt},
                                           BadHobCase{"ZeroSize", std::nullopt, 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(BuildStores, OnlyTheFirstStoreLocationHobCounts) {
  HostOptions O;
  StoreLocationHob Second = {};
  Second.NvStoreAddress = 0;  // would be refused
  Second.NvStoreSize = 0;
  // The extra HOB is given as its payload alone, so the copy starts behind the GUID HOB header and
  // takes the 32 bytes of fields. Its zero address and size would stop the driver, so a successful
  // boot shows that this HOB was not used.
  const uint8_t* B = reinterpret_cast<const uint8_t*>(&Second) + sizeof(EFI_HOB_GUID_TYPE);
  O.ExtraGuidHobs.push_back({StoreLocationHobGuid, std::vector<uint8_t>(B, B + 32)});
  HostPlatform P(O);
  EXPECT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Stores().NvStore->Size, O.StoreSize);
}

TEST(BuildStores, ResetRequestIsClearedInHobAndSetFlags) {
  HostOptions O;
  O.HobFlags = SET_RESET_REQUESTED;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(P.StoreHob()->HobStoreFlags & SET_RESET_REQUESTED, 0u);
  EXPECT_EQ(Stores().SetFlags & SET_RESET_REQUESTED, 0u);
}

TEST(BuildStores, OutOfSmramPagesForAFixedIndexPoolIsNoError) {
  HostOptions O;
  // A fixed pool size makes the index take its memory as one page allocation after the three for
  // scratch and images. FailSmramPages(3) lets those three pass and refuses the fourth.
  O.IndexFixedPool = INDEX_POOL_SIZE;
  HostPlatform P(O);
  P.Prepare();
  // Scratch, non-volatile image, volatile image, then the index pool.
  P.FailSmramPages(3);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // Without its fixed pool the index is switched off as a whole. A growing index that gets no
  // memory behaves differently: it stays enabled and simply holds no nodes.
  EXPECT_FALSE(IndexEnabled());
}

// Without a setting the index takes its nodes from SMRAM pool as the stores fill; when the pool
// refuses, variables stay unindexed and every lookup still finds them.
TEST(BuildStores, OutOfSmramPoolForAGrowingIndexLeavesEveryVariableFound) {
  HostPlatform P;
  P.Prepare();
  // The two letters keep the 40 names distinct: I = 0 gives VarAa, I = 25 gives VarZa, and I = 26
  // starts over with VarAb. The lookup loop further down must build the names in the same way.
  for (int I = 0; I < 40; I++) {
    std::u16string Name = u"Var" + std::u16string(1, char16_t(u'A' + I % 26)) + std::u16string(1, char16_t(u'a' + I / 26));
    ASSERT_TRUE(P.Peer().AddVolatileVariable(Name, kVendor, 3, {uint8_t(I)}));
  }
  // Pool requests are refused from the first one on while the stores are being filled. The later
  // call with two zeros lifts this before the lookups begin.
  P.FailSmramPool(0, 1000000);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  P.FailSmramPool(0, 0);
  ASSERT_TRUE(IndexEnabled());
  // No node was stored, yet at least the 40 variables were counted. This pair shows that the
  // variables were seen and left unindexed, so the lookups below have to find them in the stores
  // themselves.
  EXPECT_EQ(gState.Store.Index.Nodes, 0u);
  EXPECT_GE(gState.Store.Index.Counted, 40u);
  VariableClient C(P);
  for (int I = 0; I < 40; I++) {
    std::u16string Name = u"Var" + std::u16string(1, char16_t(u'A' + I % 26)) + std::u16string(1, char16_t(u'a' + I / 26));
    std::vector<uint8_t> Data;
    ASSERT_EQ(C.GetVariable(Name, kVendor, &Data), EFI_SUCCESS) << I;
    EXPECT_EQ(Data, std::vector<uint8_t>{uint8_t(I)});
  }
  std::vector<uint8_t> Data;
  // A name that no store holds must still end in EFI_NOT_FOUND. An incomplete index may not turn a
  // miss into some other error.
  EXPECT_EQ(C.GetVariable(u"VarNone", kVendor, &Data), EFI_NOT_FOUND);
}

TEST(BuildStores, FlashRangeIsFetchedOnce) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gState.Startup.FlashRange.Base, P.Flash().Base());
  EXPECT_EQ(gState.Startup.FlashRange.Length, P.Flash().Size());
  // The descriptor is asked for once and the result kept in gState.Startup, although both the main
  // and the spare area depend on that range.
  EXPECT_EQ(CountCalls(P, "GetMemorySpaceDescriptor(0xFF000000)"), 1u);
}

TEST(BuildStores, FlashRangeIsClearedWhenTheSpareAreaLiesOutside) {
  HostOptions O;
  O.FlashRangeLength = O.StoreSize;  // covers the main area only
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // A range that covers one of the two areas is not kept in part. Base and length both become
  // zero, and the boot still succeeds.
  EXPECT_EQ(gState.Startup.FlashRange.Base, 0u);
  EXPECT_EQ(gState.Startup.FlashRange.Length, 0u);
}

// Flags go into the HOB, while Std and Mfg say which defaults containers are written to flash.
// Order has one letter per store, so its length also fixes the expected store count.
struct OrderCase {
  const char* Name;
  uint32_t Flags;
  bool Std, Mfg;
  // Expected search order: 'M' Mfg view, 'S' Std view, 'N' non-volatile, 'V' volatile.
  const char* Order;
  uint8_t NvFlags;
};

class StoreOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(StoreOrder, FollowsTheSetFlags) {
  const OrderCase& C = GetParam();
  HostOptions O;
  O.HobFlags = C.Flags;
  HostPlatform P(O);
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> Vars = {{u"Plain", {7}}};
  WriteArea(P, P.MainAreaAddress(), Vars);
  uint8_t* Area = P.Flash().At(P.MainAreaAddress());
  // A defaults container is itself a variable whose data is a complete NVAR image. It is added
  // after WriteArea has erased and formatted the area, and the variable inside it, FromStd or
  // FromMfg, later tells which view a store shows.
  if (C.Std) ASSERT_TRUE(hostnvar::AppendRecord(Area, O.StoreSize, 96, u"StdDefaults", DefaultsVariableGuid, 3,
                                                DefaultsImage(u"FromStd")));
  if (C.Mfg) ASSERT_TRUE(hostnvar::AppendRecord(Area, O.StoreSize, 96, u"MfgDefaults", DefaultsVariableGuid, 3,
                                                DefaultsImage(u"FromMfg")));
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);

  const StoreSet& Set = Stores();
  std::string Order;
  for (uint32_t I = 0; I < Set.StoreCount; I++) {
    const VariableStore* S = &Set.Stores[I];
    // The non-volatile and volatile stores are recognised by pointer before the contents are
    // searched. A store that matches nothing adds a question mark, so the mismatch shows up in the
    // compared string.
    if (S == Set.NvStore) Order += 'N';
    else if (S == Set.VolatileStore) Order += 'V';
    else if (Holds(S, u"FromStd", kVendor)) Order += 'S';
    else if (Holds(S, u"FromMfg", kVendor)) Order += 'M';
    else Order += '?';
    if (S != Set.NvStore && S != Set.VolatileStore) EXPECT_EQ(S->StoreFlags, STORE_DEFAULTS_FLAGS);
  }
  EXPECT_EQ(Order, C.Order);
  EXPECT_EQ(Set.NvStore->StoreFlags, C.NvFlags);
}

// In the Plain case both containers are present, but without SET_MFG_MODE the Mfg view is left out
// and the order is NSV. SET_DEFAULTS_FIRST moves the Std view ahead of the non-volatile store, and
// the Mfg view, where present, comes before both.
INSTANTIATE_TEST_SUITE_P(
    BuildStores, StoreOrder,
    ::testing::Values(OrderCase{"Plain", 0, true, true, "NSV", STORE_NON_VOLATILE},
                      OrderCase{"DefaultsFirst", SET_DEFAULTS_FIRST, true, false, "SNV",
                                STORE_NON_VOLATILE | STORE_SHADOWED},
                      OrderCase{"Mfg", SET_MFG_MODE, true, true, "MNSV", STORE_NON_VOLATILE | STORE_SHADOWED},
                      OrderCase{"MfgDefaultsFirst", SET_MFG_MODE | SET_DEFAULTS_FIRST, true, true, "MSNV",
                                STORE_NON_VOLATILE | STORE_SHADOWED},
                      // Without the container the store is still shadowed.
                      OrderCase{"MfgWithoutContainer", SET_MFG_MODE, true, false, "NSV",
                                STORE_NON_VOLATILE | STORE_SHADOWED}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(PreSmmStage, NonVolatileImageComesFromThePreferredArea) {
  HostPlatform P;
  WriteArea(P, P.MainAreaAddress(), {{u"Old", {1}}});
  WriteArea(P, P.SpareAreaAddress(), {{u"New", {2}}});
  // Main area superseded (0x1F), spare written by this system (0x0F).
  P.Flash().At(P.MainAreaAddress())[95] = 0xE0;
  // The peer picks its image from flash during Prepare, so both areas and the state byte must be
  // written first. That byte, at offset 95, is the last of the 96-byte header, and 0xE0 is the
  // bitwise complement of 0x1F.
  P.Prepare();
  const uint64_t Size = P.Options().StoreSize;
  const uint8_t* Spare = P.Flash().At(P.SpareAreaAddress());
  EXPECT_EQ(P.Peer().NvImage, std::vector<uint8_t>(Spare, Spare + Size));
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(Holds(Stores().NvStore, u"New", kVendor));
  EXPECT_FALSE(Holds(Stores().NvStore, u"Old", kVendor));
  // The driver must choose the same area as the peer did. The area at the spare address is
  // therefore its main area from now on.
  EXPECT_EQ(gState.Update.Flash.MainArea, P.SpareAreaAddress());
  // The two stages agree on the shape, so the mirror stays on.
  EXPECT_FALSE(gState.Flags.MirrorDisabled);
}

TEST(TakeOver, PeerVolatileImageIsCopiedIntoSmram) {
  HostPlatform P;
  P.Prepare();
  ASSERT_TRUE(P.Peer().AddVolatileVariable(u"PeerVolatile", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, {5, 6}));
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(Holds(Stores().VolatileStore, u"PeerVolatile", kVendor));
  // Equal content is not enough: the store must have its own memory. If it shared the peer's
  // buffer, code outside SMM could change the store directly.
  EXPECT_NE(Stores().VolatileStore->Base, P.Peer().VolatileImage.data());
  const MirrorTargets& M = gState.Startup.Mirror;
  EXPECT_TRUE(M.Recorded);
  // The mirror keeps the addresses of the peer's own buffers, so later changes are written
  // straight into them. The header size is recorded as well, because the shapes have to match
  // before an image is copied.
  EXPECT_EQ(M.Status, P.Peer().MirrorStatus);
  EXPECT_EQ(M.NvBase, P.Peer().NvImage.data());
  EXPECT_EQ(M.VolatileBase, P.Peer().VolatileImage.data());
  EXPECT_EQ(M.NvHeaderSize, 96u);
}

// Hand-offs the driver cannot build its stores from: the entry answers the status, installs no
// variable interface and gives the SMRAM map back; where it stops before the flash is formatted,
// the flash is untouched.
struct StoppedEntryCase {
  const char* Name;
  std::function<void(HostOptions&)> Options;  // before the platform is built
  std::function<void(HostPlatform&)> Edit;    // on the prepared platform, before the entry
  EFI_STATUS Entry;
  // The default fits entries that stop before flash is formatted. A case that fails later has to
  // set it to false, as VolatileSizeMismatch does.
  bool FlashUntouched = true;
  // GoogleTest finds this function by argument lookup and prints the name of the case. Without it
  // a failure message would show the raw bytes of the structure.
  friend void PrintTo(const StoppedEntryCase& C, std::ostream* Os) { *Os << C.Name; }
};

class StoppedEntry : public ::testing::TestWithParam<StoppedEntryCase> {};

TEST_P(StoppedEntry, AnswersItsStatusAndLeavesNoInterface) {
  HostOptions O;
  // A case may give nullptr for either function, which leaves the std::function empty. Calling an
  // empty one throws, so both are tested first.
  if (GetParam().Options) GetParam().Options(O);
  HostPlatform P(O);
  P.Prepare();
  if (GetParam().Edit) GetParam().Edit(P);
  EXPECT_EQ(P.Boot(), GetParam().Entry);
  EXPECT_EQ(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid), nullptr);
  EXPECT_FALSE(P.SmramPoolLive(P.SmramMapBuffer()));
  if (GetParam().FlashUntouched) EXPECT_EQ(P.Flash().Count.BytesProgrammed, 0u);
}

// The mismatches are measured against the driver's own sizes: 32768 against a volatile store of
// 65536, and 65536 against a memory-only store of 196608. The last case needs erased flash, since
// a memory-only start does not format it and finds no usable area.
INSTANTIATE_TEST_SUITE_P(
    HandOff, StoppedEntry,
    ::testing::Values(
        StoppedEntryCase{"StoreLocationHobTooShortForItsFields",
                         [](HostOptions& O) {
                           O.StoreLocationHob = false;
                           // The payload has 8 bytes where the fields take 32. It is filled with
                           // 0x11, so the refusal comes from its length and not from a zero
                           // address.
                           O.ExtraGuidHobs.push_back({StoreLocationHobGuid, std::vector<uint8_t>(8, 0x11)});
                         },
                         nullptr, EFI_INVALID_PARAMETER},
        StoppedEntryCase{"OutOfSmramPagesForTheScratchBuffer", nullptr, [](HostPlatform& P) { P.FailSmramPages(0); },
                         EFI_OUT_OF_RESOURCES},
        StoppedEntryCase{"VolatileSizeMismatch", nullptr, [](HostPlatform& P) { P.Peer().Volatile->Size = 32768; },
                         EFI_INVALID_PARAMETER, false},
        StoppedEntryCase{"MemoryOnlyNonVolatileSizeMismatch", [](HostOptions& O) { O.StoreLocationHob = false; },
                         [](HostPlatform& P) { P.Peer().Nv->Size = 65536; }, EFI_INVALID_PARAMETER},
        StoppedEntryCase{"MemoryOnlyWithHobOverErasedFlash", [](HostOptions& O) { O.HobFlags = SET_MEMORY_ONLY; },
                         nullptr, EFI_VOLUME_CORRUPTED}),
    [](const auto& Info) { return std::string(Info.param.Name); });
TEST(TakeOver, NonVolatileSizeIsNotComparedWithFlash) {
  HostPlatform P;
  P.Prepare();
  // With flash behind the store the peer's non-volatile image is only a mirror target; a shape
  // that differs turns the mirror off instead of failing the start.
  P.Peer().Nv->HeaderSize = 72;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.MirrorDisabled);
  // Element 0 tells the peer that the mirror has stopped, and element 1 stays zero because no
  // image was copied. The driver itself keeps running from flash.
  EXPECT_EQ(P.Peer().MirrorStatus[0], 1);
  EXPECT_EQ(P.Peer().MirrorStatus[1], 0);
}

TEST(TakeOver, MirrorTargetsInsideSmramAreRefused) {
  HostPlatform P;
  P.Prepare();
  // A peer whose non-volatile image claims to live in SMRAM.
  uint8_t* Smram = P.SmramBase() + P.SmramSize() - P.Options().StoreSize;
  // The tail receives the peer's real image, so size and header still match. The address is then
  // the one thing that can make the driver refuse the target.
  std::memcpy(Smram, P.Peer().NvImage.data(), P.Options().StoreSize);
  P.Peer().Nv->Base = Smram;
  const std::vector<uint8_t> Before(Smram, Smram + P.Options().StoreSize);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.MirrorDisabled);
  EXPECT_EQ(P.Peer().MirrorStatus[1], 0);
  // Nothing was written there (the host's allocator never hands out this tail).
  EXPECT_EQ(std::vector<uint8_t>(Smram, Smram + P.Options().StoreSize), Before);
}

// Every address the mailbox hands over is an attack on SMRAM when it points there: a copy
// from it would put SMRAM bytes into a store that code outside SMM reads, or onto flash.
TEST(TakeOver, AddressesInsideSmramAreNeverReadFrom) {
  // One value for each place in the hand-off where an address can be redirected: the store set,
  // the two descriptors, and the images reached through them in different modes.
  enum Where { PeerSet, NvDescriptor, VolatileDescriptor, PendingCommit, VolatileCopy, MemoryOnlyCopy };
  struct Case {
    const char* What;
    Where At;
    EFI_STATUS Boot;
  } Cases[] = {
      {"the peer's store set", PeerSet, EFI_INVALID_PARAMETER},
      {"the non-volatile descriptor", NvDescriptor, EFI_INVALID_PARAMETER},
      {"the volatile descriptor", VolatileDescriptor, EFI_INVALID_PARAMETER},
      {"the pending commit's source", PendingCommit, EFI_SUCCESS},
      {"the volatile image", VolatileCopy, EFI_INVALID_PARAMETER},
      {"the memory-only non-volatile image", MemoryOnlyCopy, EFI_INVALID_PARAMETER},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    HostOptions O;
    // PendingCommit and MemoryOnlyCopy redirect the same pointer and differ in these options: the
    // first asks for a commit to flash, the second removes the HOB so that the image would become
    // the store itself.
    O.CommitPeerNv = K.At == PendingCommit ? 1 : 0;
    O.StoreLocationHob = K.At != MemoryOnlyCopy;
    HostPlatform P(O);
    P.Prepare();
    ASSERT_TRUE(P.Peer().AddNvVariable(u"Secret", kVendor, 3, {0x5E, 0xC2}));
    ASSERT_TRUE(P.Peer().AddVolatileVariable(u"Secret", kVendor, 2, {0x5E, 0xC2}));
    // SMRAM that the host's allocator never hands out, holding what the peer's memory held:
    // a driver that reads there would find well-formed stores.
    uint8_t* Tail = P.SmramBase() + P.SmramSize() - 0x80000;
    // Copies an object into the tail and returns its address there. The next position is rounded
    // up to 16 bytes, so an object of 20 bytes takes up 32.
    auto Place = [&](const void* From, size_t Size) {
      std::memcpy(Tail, From, Size);
      uint8_t* At = Tail;
      Tail += (Size + 15) & ~size_t(15);
      return At;
    };
    switch (K.At) {
      case PeerSet:
        // The pointer is part of the mailbox, so the mailbox has to be stored again for the driver
        // to see it. The other cases change structures that the mailbox already leads to.
        P.Peer().Mailbox.PeerStoreSet = (StoreSet*)Place(P.Peer().Set, sizeof(StoreSet));
        P.Peer().StoreMailbox();
        break;
      case NvDescriptor:
        P.Peer().Set->NvStore = (VariableStore*)Place(P.Peer().Nv, sizeof(VariableStore));
        break;
      case VolatileDescriptor:
        P.Peer().Set->VolatileStore = (VariableStore*)Place(P.Peer().Volatile, sizeof(VariableStore));
        break;
      case PendingCommit:
      case MemoryOnlyCopy:
        P.Peer().Nv->Base = Place(P.Peer().NvImage.data(), P.Peer().NvImage.size());
        break;
      case VolatileCopy:
        P.Peer().Volatile->Base = Place(P.Peer().VolatileImage.data(), P.Peer().VolatileImage.size());
        break;
    }
    const EFI_STATUS Booted = P.Boot();
    EXPECT_EQ(Booted, K.Boot);
    // A refused hand-off ends here, because without a successful boot there are no stores to
    // examine. The checks below apply to PendingCommit, which boots without the refused image.
    if (Booted != EFI_SUCCESS) {
      EXPECT_EQ(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid), nullptr);
      continue;
    }
    // The driver runs, without the pending image: nothing of it reached the stores or flash.
    EXPECT_FALSE(Holds(Stores().NvStore, u"Secret", kVendor));
    // Both areas are searched because formatting or a commit may have switched their roles, and a
    // leaked record could lie in either one.
    for (uint64_t Area : {P.MainAreaAddress(), P.SpareAreaAddress()}) {
      EXPECT_FALSE(hostnvar::FindVariable(P.Flash().At(Area), O.StoreSize, 96, u"Secret", kVendor, nullptr, nullptr));
    }
    VariableClient C(P);
    std::vector<uint8_t> Data;
    EXPECT_EQ(C.GetVariable(u"Secret", kVendor, &Data), EFI_SUCCESS);  // the volatile copy, from outside SMRAM
    EXPECT_TRUE(gState.Flags.MirrorDisabled);
  }
}

TEST(TakeOver, MemoryOnlyWithHobLoadsFlashReadOnly) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);  // the first boot formats the erased flash
  // The option is changed between two boots of the same platform. The formatted flash is carried
  // over, which the memory-only start needs in order to load an area.
  P.Options().MemoryOnly = true;
  P.Reset();
  P.Prepare();
  ASSERT_TRUE(P.Peer().AddNvVariable(u"OnlyInMemory", kVendor, 3, {9}));
  const std::vector<uint8_t> Flash = P.Flash().Bytes();
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Stores().NvStore->Access, &MemoryStoreAccess);
  // This variable exists in the peer's memory image and not on flash, so finding it shows that the
  // image took precedence. The flash bytes are compared with the copy taken before Boot.
  EXPECT_TRUE(Holds(Stores().NvStore, u"OnlyInMemory", kVendor));
  EXPECT_EQ(P.Flash().Bytes(), Flash);
}

TEST(TakeOver, PendingImageOfAnotherShapeIsNotCommitted) {
  HostOptions O;
  O.CommitPeerNv = 1;
  HostPlatform P(O);
  P.Prepare();
  // The header size no longer matches the 96 bytes used on flash, so the pending image cannot be
  // written there as it is. The driver drops it and boots with the store it loaded itself.
  P.Peer().Nv->HeaderSize = 72;
  ASSERT_TRUE(P.Peer().AddNvVariable(u"Pending", kVendor, 3, {1}));
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_FALSE(Holds(Stores().NvStore, u"Pending", kVendor));
  for (uint64_t Area : {P.MainAreaAddress(), P.SpareAreaAddress()}) {
    EXPECT_FALSE(hostnvar::FindVariable(P.Flash().At(Area), O.StoreSize, 96, u"Pending", kVendor, nullptr, nullptr));
  }
}

TEST(TakeOver, PendingNonVolatileChangesReachFlash) {
  HostOptions O;
  O.CommitPeerNv = 1;
  HostPlatform P(O);
  P.Prepare();
  ASSERT_TRUE(P.Peer().AddNvVariable(u"Pending", kVendor, 3, {1, 2, 3}));
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  SKIP_UNLESS_WRITES_BUILT();
  EXPECT_TRUE(Holds(Stores().NvStore, u"Pending", kVendor));
  // On flash, in the area the next load picks.
  const uint64_t Area = gState.Update.Flash.MainArea;
  const uint8_t* A = P.Flash().At(Area);
  EXPECT_TRUE(hostnvar::FindVariable(A, O.StoreSize, 96, u"Pending", kVendor, nullptr, nullptr));
}

class Mirror : public ::testing::Test {
 protected:
  // Each test gets a fresh platform that has already booted. If the boot fails, the fatal
  // assertion keeps GoogleTest from running the test body.
  void SetUp() override { ASSERT_EQ(P.Boot(), EFI_SUCCESS); }
  HostPlatform P;
};

TEST_F(Mirror, BothImagesAreEqualAfterStartUp) {
  EXPECT_EQ(P.Peer().MirrorStatus[1], MIRROR_UPDATED_NV | MIRROR_UPDATED_VOLATILE);
  EXPECT_EQ(P.Peer().MirrorStatus[0], 0);
  EXPECT_EQ(Image(Stores().NvStore), P.Peer().NvImage);
  EXPECT_EQ(Image(Stores().VolatileStore), P.Peer().VolatileImage);
}

TEST_F(Mirror, OnlyTheChosenImageIsCopied) {
  VariableStore* Nv = Stores().NvStore;
  VariableStore* Vol = Stores().VolatileStore;
  // The records are put straight into the driver's images, past the variable services. Nothing is
  // mirrored until MirrorStores is called, so the images differ up to that point.
  ASSERT_TRUE(hostnvar::AppendRecord(Nv->Base, Nv->Size, Nv->HeaderSize, u"NvChange", kVendor, 3, {1}));
  ASSERT_TRUE(hostnvar::AppendRecord(Vol->Base, Vol->Size, 0, u"VolChange", kVendor, 2, {2}));
  P.Peer().MirrorStatus[1] = 0;
  // The first argument selects the non-volatile image, the second the volatile one. The comparison
  // that expects a difference shows that the unselected image really stayed behind.
  MirrorStores(FALSE, TRUE);
  EXPECT_EQ(P.Peer().MirrorStatus[1], MIRROR_UPDATED_VOLATILE);
  EXPECT_EQ(Image(Vol), P.Peer().VolatileImage);
  EXPECT_NE(Image(Nv), P.Peer().NvImage);
  MirrorStores(TRUE, FALSE);
  // The second call copied the non-volatile image alone, yet both bits are set. The driver adds
  // its bit to those already there, and the peer's side does the clearing.
  EXPECT_EQ(P.Peer().MirrorStatus[1], MIRROR_UPDATED_NV | MIRROR_UPDATED_VOLATILE);
  EXPECT_EQ(Image(Nv), P.Peer().NvImage);
}

TEST_F(Mirror, ShapeMismatchStopsTheMirrorForGood) {
  VariableStore* Nv = Stores().NvStore;
  const std::vector<uint8_t> PeerNv = P.Peer().NvImage;
  ASSERT_TRUE(hostnvar::AppendRecord(Nv->Base, Nv->Size, Nv->HeaderSize, u"NvChange", kVendor, 3, {1}));
  P.Peer().MirrorStatus[1] = 0;
  const uint32_t Header = Nv->HeaderSize;
  // The mismatch lasts for a single call and is then undone. By the second call the shapes agree
  // again, so the disabled flag is what keeps the peer's image as it was.
  Nv->HeaderSize = Header + 8;
  MirrorStores(TRUE, TRUE);
  Nv->HeaderSize = Header;
  EXPECT_EQ(P.Peer().MirrorStatus[0], 1);
  EXPECT_EQ(P.Peer().MirrorStatus[1], 0);
  EXPECT_TRUE(gState.Flags.MirrorDisabled);
  MirrorStores(TRUE, TRUE);
  EXPECT_EQ(P.Peer().NvImage, PeerNv);
}

TEST_F(Mirror, FailedWriteMirrorsNothing) {
  // Start-up has already set both bits. Without clearing them the final check could not tell a
  // mirrored write from what the boot left behind.
  P.Peer().MirrorStatus[1] = 0;
  CHAR16 Name[] = u"X";
  EFI_GUID Guid = kVendor;
  // An attribute combination every rule refuses.
  EXPECT_TRUE(EFI_ERROR(SetVariableEntry(Name, &Guid, EFI_VARIABLE_RUNTIME_ACCESS, 1, Name)));
  EXPECT_EQ(P.Peer().MirrorStatus[1], 0);
}

struct WriteCase {
  const char* Name;
  uint32_t Attributes;
  bool Delete;
  uint8_t Updated;
};

class MirrorOfWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(MirrorOfWrites, PeerImagesStayByteEqual) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  SKIP_UNLESS_WRITES_BUILT();
  const WriteCase& C = GetParam();
  CHAR16 Name[] = u"Mirrored";
  EFI_GUID Guid = kVendor;
  uint8_t Value[4] = {1, 2, 3, 4};
  // A deletion needs something to delete, so the variable is written first. The status is cleared
  // after that write, which leaves the bits of the deletion alone to be compared.
  if (C.Delete) {
    ASSERT_EQ(SetVariableEntry(Name, &Guid, C.Attributes, sizeof(Value), Value), EFI_SUCCESS);
  }
  P.Peer().MirrorStatus[1] = 0;
  // Deletion is requested with attributes 0 and size 0. The value pointer stays the same, since no
  // data is taken from it.
  ASSERT_EQ(SetVariableEntry(Name, &Guid, C.Delete ? 0 : C.Attributes, C.Delete ? 0 : sizeof(Value), Value),
            EFI_SUCCESS);
  // The status must match exactly, so a write that also touched the other image would fail. The
  // image comparisons below run for the bits a case expects.
  EXPECT_EQ(P.Peer().MirrorStatus[1], C.Updated);
  if (C.Updated & MIRROR_UPDATED_NV) EXPECT_EQ(Image(Stores().NvStore), P.Peer().NvImage);
  if (C.Updated & MIRROR_UPDATED_VOLATILE) EXPECT_EQ(Image(Stores().VolatileStore), P.Peer().VolatileImage);
}

// Attributes 3 combine non-volatile and boot-service access, while 2 is boot-service access alone.
// Deleting is the exception to one bit per write: both images are reported as updated even though
// the variable was non-volatile.
INSTANTIATE_TEST_SUITE_P(
    Mirror, MirrorOfWrites,
    ::testing::Values(WriteCase{"NonVolatile", 3, false, MIRROR_UPDATED_NV},
                      WriteCase{"VolatileBootService", 2, false, MIRROR_UPDATED_VOLATILE},
                      WriteCase{"DeleteNonVolatile", 3, true, MIRROR_UPDATED_NV | MIRROR_UPDATED_VOLATILE}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The memory-overwrite lock stores its variable itself, past the lock; the peer still sees
// every one of those writes, at ready-to-lock and at a lock request from outside SMM.
TEST(MirrorOfLockWrites, PeerSeesTheLockTheDriverStores) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  SKIP_UNLESS_WRITES_BUILT();
  P.Peer().MirrorStatus[1] = 0;
  ASSERT_EQ(P.SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);
  // The mask checks the non-volatile bit and allows others, because signalling ready-to-lock may
  // lead to further writes. The explicit lock request further down is compared exactly.
  EXPECT_EQ(P.Peer().MirrorStatus[1] & MIRROR_UPDATED_NV, MIRROR_UPDATED_NV);
  EXPECT_EQ(Image(Stores().NvStore), P.Peer().NvImage);
  std::vector<uint8_t> Lock;
  // The value is read back through the peer's own image, as code outside SMM would see it. After
  // ready-to-lock it is 0, and the request below changes it to 1.
  ASSERT_EQ(P.Peer().ReadVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, &Lock),
            EFI_SUCCESS);
  EXPECT_EQ(Lock, (std::vector<uint8_t>{0}));

  P.Peer().MirrorStatus[1] = 0;
  CHAR16 Name[] = u"MemoryOverwriteRequestControlLock";
  EFI_GUID Guid = MemoryOverwriteRequestControlLockGuid;
  uint8_t Locked = 1;
  ASSERT_EQ(SetVariableEntry(Name, &Guid,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                             1, &Locked),
            EFI_SUCCESS);
  EXPECT_EQ(P.Peer().MirrorStatus[1], MIRROR_UPDATED_NV);
  EXPECT_EQ(Image(Stores().NvStore), P.Peer().NvImage);
  ASSERT_EQ(P.Peer().ReadVariable(Name, Guid, &Lock), EFI_SUCCESS);
  EXPECT_EQ(Lock, (std::vector<uint8_t>{1}));
}

TEST(MirrorStop, PeerStopDisablesTheMirrorAtTheNextChange) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  SKIP_UNLESS_WRITES_BUILT();
  // The peer asks for a stop by setting element 0 itself. The driver notices this at its next
  // change, not at the moment of setting, so a write has to follow.
  P.Peer().MirrorStatus[0] = 1;
  P.Peer().MirrorStatus[1] = 0;
  const std::vector<uint8_t> PeerVolatile = P.Peer().VolatileImage;
  CHAR16 Name[] = u"AfterStop";
  EFI_GUID Guid = kVendor;
  uint8_t V = 1;
  ASSERT_EQ(SetVariableEntry(Name, &Guid, 2, 1, &V), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.MirrorDisabled);
  P.Peer().MirrorStatus[0] = 0;  // even if the peer takes it back
  ASSERT_EQ(SetVariableEntry(Name, &Guid, 2, 1, &V), EFI_SUCCESS);
  // Both writes changed the driver's volatile store, but the peer's image equals the copy taken
  // before them. The driver's own flag holds the stop, so clearing the peer's byte does not start
  // the mirror again.
  EXPECT_EQ(P.Peer().VolatileImage, PeerVolatile);
  EXPECT_EQ(P.Peer().MirrorStatus[1], 0);
}

}  // namespace
