// Store checks against the medium, restore of defaults, the defaults loader and the defaults
// views after a container changes.
#include "services/set_variable.h"
#include <gtest/gtest.h>

#include <cstring>

#include "common/powerloss.h"
#include "platform/guids.h"
#include "store/records.h"
#include "store/walk.h"
#include "update/defaults.h"
#include "update/flash_area.h"
#include "update/rebuild.h"
#include "update/write_rig.h"

using wrig::Bytes;
using wrig::Pattern;
using wrig::Rig;

namespace {

constexpr uint32_t NvBs = 3, NvBsRt = 7;
const EFI_GUID Vendor = {0xE1E1E1E1, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID ProtectedGuid = {0x0EAB05C1, 0x766A, 0x4805, {0xA0, 0x39, 0x30, 0x81, 0xDE, 0x02, 0x10, 0xC7}};

std::vector<uint8_t> Get(Rig& R, const std::u16string& Name, const EFI_GUID& Guid) {
  std::vector<uint8_t> D;
  if (EFI_ERROR(R.Get(Name, Guid, &D))) return {0xEE};
  return D;
}

std::vector<uint8_t> Order(std::vector<uint16_t> E) {
  std::vector<uint8_t> V;
  for (uint16_t X : E) {
    V.push_back((uint8_t)X);
    V.push_back((uint8_t)(X >> 8));
  }
  return V;
}

// A store as another agent writes it: area header in state 0x07, then the records.
std::vector<uint8_t> OutsideArea(uint64_t Size, const std::vector<hostdefaults::DefaultVariable>& Vars) {
  std::vector<uint8_t> Area = FreshAreaImage(Size, AREA_STORED_OUTSIDE);
  std::vector<uint8_t> Body = hostdefaults::BuildStoreImage(Vars, Size - 96);
  std::memcpy(Area.data() + 96, Body.data(), Body.size());
  return Area;
}

void Populate(Rig& R) {
  ASSERT_EQ(R.Set(u"Keep", ProtectedGuid, NvBs, Pattern(20, 1)), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Gone", Vendor, NvBs, Pattern(20, 2)), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"BootOrder", EFI_GLOBAL_VARIABLE, NvBsRt, Order({2, 1})), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, Pattern(30, 3)), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Boot0002", EFI_GLOBAL_VARIABLE, NvBsRt, Pattern(30, 4)), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Boot0003", EFI_GLOBAL_VARIABLE, NvBsRt, Pattern(30, 5)), EFI_SUCCESS);  // not listed
}

TEST(CheckAndRecover, AdoptsAnOutsideImageAndCarriesProtectedVariablesAndBootOptions) {
  Rig R({0x4000, true, 0, /*Defaults=*/false});
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  Populate(R);
  std::vector<uint8_t> Area = OutsideArea(R.Geo().StoreSize, {{u"Fresh", Vendor, NvBs, Bytes("new")},
                                                              {u"Boot0002", EFI_GLOBAL_VARIABLE, NvBsRt, {9}}});
  std::memcpy(R.Flash().At(R.MainArea()), Area.data(), Area.size());

  EXPECT_EQ(CheckAndRecoverStore(R.Nv()), EFI_WARN_STALE_DATA);
  EXPECT_EQ(ScratchBusyMask(), 0);
  EXPECT_EQ(Get(R, u"Fresh", Vendor), Bytes("new"));
  EXPECT_EQ(Get(R, u"Keep", ProtectedGuid), Pattern(20, 1));
  EXPECT_EQ(Get(R, u"BootOrder", EFI_GLOBAL_VARIABLE), Order({2, 1}));
  EXPECT_EQ(Get(R, u"Boot0001", EFI_GLOBAL_VARIABLE), Pattern(30, 3));
  EXPECT_EQ(Get(R, u"Boot0002", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{9}));  // the new image wins
  EXPECT_EQ(R.Get(u"Boot0003", EFI_GLOBAL_VARIABLE, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(R.Get(u"Gone", Vendor, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(CheckAndRecoverStore(R.Nv()), EFI_SUCCESS);
  auto Now = R.All();
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(R.All(), Now);
}

TEST(CheckAndRecover, AWriteAfterAnOutsideImageLooksItsVariableUpAgain) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  Populate(R);
  std::vector<uint8_t> Area = OutsideArea(R.Geo().StoreSize, {{u"Gone", Vendor, NvBs, Bytes("outside")}});
  std::memcpy(R.Flash().At(R.MainArea()), Area.data(), Area.size());
  EXPECT_EQ(R.Set(u"Gone", Vendor, NvBs | EFI_VARIABLE_APPEND_WRITE, Bytes("+")), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Gone", Vendor), Bytes("outside+"));
}

TEST(CheckAndRecover, DamagedAreaGetsTheOldViewBack) {
  for (bool Spare : {true, false}) {
    SCOPED_TRACE(Spare);
    Rig R({0x4000, Spare});
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    Populate(R);
    // An earlier rebuild left a superseded area with older values behind (with a spare area).
    for (int I = 0; I < 80; I++) ASSERT_EQ(R.Set(u"Gone", Vendor, NvBs, Pattern(200, 10 + I)), EFI_SUCCESS);
    ASSERT_EQ(R.Set(u"Keep", ProtectedGuid, NvBs, Pattern(20, 7)), EFI_SUCCESS);
    auto Before = R.All();
    R.Flash().At(R.MainArea())[40] ^= 0xFF;  // the "_FVH" signature
    EXPECT_EQ(CheckAndRecoverStore(R.Nv()), EFI_WARN_WRITE_FAILURE);
    EXPECT_EQ(R.All(), Before);
    EXPECT_EQ(CheckAndRecoverStore(R.Nv()), EFI_SUCCESS);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    EXPECT_EQ(R.All(), Before);
    EXPECT_EQ(R.Flash().Count.NorViolations, 0u);
  }
}

// A read that fails once while a write checks the store against its flash, or a state byte
// the check does not find: the same area is loaded again and what it lacks merged back, with
// no erase (without a spare area an erase would open the in-place loss window for nothing).
TEST(CheckAndRecover, ATransientReadFailureMergesIntoTheSameAreaWithoutAnErase) {
  for (bool Spare : {true, false}) {
    for (int Read = 1; Read <= 3; Read++) {
      SCOPED_TRACE(testing::Message() << "spare " << Spare << " read " << Read);
      Rig R({0x4000, Spare});
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      Populate(R);
      for (int I = 0; I < 10; I++) ASSERT_EQ(R.Set(u"Gone", Vendor, NvBs, Pattern(200, 10 + I)), EFI_SUCCESS);
      auto Before = R.All();
      uint64_t Area = R.MainArea();
      R.Flash().ResetCounters();
      R.Flash().FailNthRead(Read);  // one of the consistency check's reads
      EXPECT_EQ(R.Set(u"Mine", Vendor, NvBs, {7}), EFI_SUCCESS);
      R.Flash().ClearFaults();
      EXPECT_EQ(R.Flash().Count.Erases, 0u);
      EXPECT_EQ(R.MainArea(), Area);
      auto Want = Before;
      Want[{u"Mine", wrig::GuidKey(Vendor)}] = {7};
      EXPECT_EQ(R.All(), Want);
      EXPECT_TRUE(std::vector<uint8_t>(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size) == R.MainAreaBytes());
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      EXPECT_EQ(R.All(), Want);
    }
  }
}

// A restore decides on what the store holds, not on how many bytes it uses: with no value that
// shadows a default, superseded records alone do not make it rewrite the store.
TEST(RestoreDefaults, SupersededRecordsAloneWriteNothing) {
  for (bool Spare : {true, false}) {
    SCOPED_TRACE(Spare);
    Rig R({0x4000, Spare});
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    for (int I = 0; I < 10; I++) ASSERT_EQ(R.Set(u"Mine", Vendor, NvBs, Pattern(100, I)), EFI_SUCCESS);
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    auto Before = R.All();
    R.Flash().ResetCounters();
    EXPECT_EQ(RestoreDefaults(R.Nv(), false, RESTORE_KEEP_NO_DEFAULT | RESTORE_KEEP_PROTECTED), EFI_SUCCESS);
    EXPECT_EQ(R.Flash().Count.BytesProgrammed, 0u);
    EXPECT_EQ(R.Flash().Count.Erases, 0u);
    EXPECT_EQ(R.All(), Before);
    // One value over a default: now it restores.
    ASSERT_EQ(R.Set(u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {1, 0}), EFI_SUCCESS);
    EXPECT_EQ(RestoreDefaults(R.Nv(), false, RESTORE_KEEP_NO_DEFAULT | RESTORE_KEEP_PROTECTED), EFI_SUCCESS);
    EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
    EXPECT_EQ(R.All(), Before);
  }
}

TEST(RestoreDefaults, NothingToRestoreWritesNothing) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Mine", Vendor, NvBs, {1}), EFI_SUCCESS);  // no default: kept
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  R.Flash().ResetCounters();
  EXPECT_EQ(RestoreDefaults(R.Nv(), false, RESTORE_KEEP_NO_DEFAULT | RESTORE_KEEP_PROTECTED), EFI_SUCCESS);
  EXPECT_EQ(R.Flash().Count.BytesProgrammed, 0u);
  EXPECT_EQ(R.Flash().Count.Erases, 0u);
  EXPECT_EQ(ScratchBusyMask(), 0);
}

TEST(RestoreDefaults, DropsValuesThatShadowADefaultAndKeepsTheRest) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {1, 0}), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Setup", hostdefaults::SetupGuid, NvBsRt, Pattern(128, 1)), EFI_SUCCESS);
  {
    // Protected, and read-only to callers: the driver writes it itself, past the hooks.
    std::u16string name = u"VendorKeysNv";
    EFI_GUID guid = hostdefaults::VendorKeysNvGuid;
    UINT8 zero = 0;
    ASSERT_EQ(SetVariableCore(name.data(), &guid, NvBs, 1, &zero), EFI_SUCCESS);
  }
  ASSERT_EQ(R.Set(u"Mine", Vendor, NvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"BootOrder", EFI_GLOBAL_VARIABLE, NvBsRt, Order({1})), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, {1}), EFI_SUCCESS);
  R.StatusCodes().Clear();
  EXPECT_EQ(RestoreDefaults(R.Nv(), false, RESTORE_KEEP_NO_DEFAULT | RESTORE_KEEP_PROTECTED), EFI_SUCCESS);
  EXPECT_EQ(R.StatusCodes().CountOf(1, 0x03108002), 1u);
  EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
  EXPECT_EQ(Get(R, u"Setup", hostdefaults::SetupGuid), hostdefaults::StandardDefaults()[3].Data);
  EXPECT_EQ(Get(R, u"VendorKeysNv", hostdefaults::VendorKeysNvGuid), (std::vector<uint8_t>{0}));
  EXPECT_EQ(Get(R, u"Mine", Vendor), (std::vector<uint8_t>{1}));
  EXPECT_EQ(Get(R, u"BootOrder", EFI_GLOBAL_VARIABLE), Order({1}));
  EXPECT_EQ(Get(R, u"Boot0001", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{1}));
  auto Now = R.All();
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(R.All(), Now);
}

TEST(RestoreDefaults, MissingContainersComeFromTheFirmwareVolume) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);  // an erased flash: provisioned from the volume
  EXPECT_EQ(R.Volume().Reads, 1u);
  EXPECT_TRUE(R.BootPool.empty());  // the section buffer and the handle list were freed
  EXPECT_EQ(Get(R, u"PlatformLang", EFI_GLOBAL_VARIABLE), Bytes(std::string("en-US") + '\0'));
  ASSERT_EQ(R.Set(u"Mine", Vendor, NvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"StdDefaults", DefaultsVariableGuid, 0, {}), EFI_WRITE_PROTECTED);
  // Without "StdDefaults" the next start restores both containers from the volume and keeps
  // the variables that have no default.
  UINTN NameSize = 0;
  UINT8* Std = FindInStore(u"StdDefaults", &DefaultsVariableGuid, &NameSize, R.Nv());
  ASSERT_NE(Std, nullptr);
  uint8_t* OnFlash = R.Flash().At(R.MainArea()) + (Std - R.Nv()->Base) + 9;
  *OnFlash &= (uint8_t)~NVAR_VALID;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(R.Volume().Reads, 1u);
  EXPECT_EQ(Get(R, u"Mine", Vendor), (std::vector<uint8_t>{1}));
  EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
  EXPECT_NE(FindInStore(u"MfgDefaults", &DefaultsVariableGuid, &NameSize, R.Nv()), nullptr);
}

TEST(LoadDefaultsImage, FindsTheFileOrSaysNotFound) {
  Rig R;
  R.DefaultsFile.clear();
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);  // without the file the store starts unprovisioned
  UINTN NameSize = 0;
  EXPECT_EQ(FindInStore(u"StdDefaults", &DefaultsVariableGuid, &NameSize, R.Nv()), nullptr);
  VOID* Image = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(LoadDefaultsImage(nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadDefaultsImage(&Image, &Size), EFI_NOT_FOUND);
  EXPECT_TRUE(R.BootPool.empty());
  R.DefaultsFile = hostdefaults::BuiltinDefaultsFile();
  ASSERT_EQ(LoadDefaultsImage(&Image, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, R.DefaultsFile.size());
  EXPECT_EQ(std::memcmp(Image, R.DefaultsFile.data(), Size), 0);
  EXPECT_EQ(R.BootPool.size(), 1u);
  R.BootServices()->FreePool(Image);
  gState.Startup.BootServices = nullptr;
  EXPECT_EQ(LoadDefaultsImage(&Image, &Size), EFI_NOT_FOUND);
}

TEST(DefaultsViews, FollowANewContainerValue) {
  for (uint32_t Flags : {0u, (uint32_t)SET_DEFAULTS_FIRST, (uint32_t)SET_MFG_MODE}) {
    SCOPED_TRACE(Flags);
    Rig R({0x4000, true, Flags});
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    auto Std = hostdefaults::StandardDefaults();
    Std[0].Data = {7, 0};  // Timeout
    std::vector<uint8_t> Image = hostdefaults::BuildStoreImage(Std);
    ASSERT_EQ(R.Set(u"StdDefaults", DefaultsVariableGuid, NvBs, Image), EFI_SUCCESS);
    uint8_t Want = (Flags & SET_MFG_MODE) ? 0 : 7;  // the manufacturing defaults come first there
    EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{Want, 0}));
    // Rebuilds move the containers; the views follow them.
    for (int I = 0; I < 120; I++) ASSERT_EQ(R.Set(u"Churn", Vendor, NvBs, Pattern(300, I)), EFI_SUCCESS);
    EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{Want, 0}));
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    EXPECT_EQ(Get(R, u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{Want, 0}));
    EXPECT_EQ(Get(R, u"Setup", hostdefaults::SetupGuid), Std[3].Data);
  }
}

}  // namespace

namespace {

TEST(DefaultsViews, ManufacturingModeValueOverADefaultOnlyInTheStandardStore) {
  auto Mfg = hostdefaults::ManufacturingDefaults();
  Mfg.erase(Mfg.begin() + 3);  // "Setup" has only a standard default
  Rig R({0x4000, true, SET_MFG_MODE});
  R.DefaultsFile = hostdefaults::BuildDefaultsFile(hostdefaults::StandardDefaults(), Mfg);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Setup", hostdefaults::SetupGuid), hostdefaults::StandardDefaults()[3].Data);
  ASSERT_EQ(R.Set(u"Setup", hostdefaults::SetupGuid, NvBsRt, Pattern(128, 1)), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Setup", hostdefaults::SetupGuid), Pattern(128, 1));
  ASSERT_EQ(R.Set(u"Setup", hostdefaults::SetupGuid, NvBsRt, Pattern(128, 2)), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Setup", hostdefaults::SetupGuid), Pattern(128, 2));
  // The second value is a continuation of the first record, not another first record.
  int Records = 0;
  for (UINT8* P = FirstLiveRecord(R.Nv()); P != nullptr; P = NextLiveRecord(P, R.Nv())) {
    UINTN NameSize = 0;
    if (RecordMatchesName(P, u"Setup", &hostdefaults::SetupGuid, &NameSize, R.Nv())) Records++;
  }
  EXPECT_EQ(Records, 1);
  ASSERT_EQ(R.Set(u"Setup", hostdefaults::SetupGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(R, u"Setup", hostdefaults::SetupGuid), hostdefaults::StandardDefaults()[3].Data);
}

}  // namespace

namespace {

TEST(CheckAndRecover, FailingFlashOperationsDuringAnAdoptionKeepImageAndFlashTogether) {
  for (int Op = 1;; Op++) {
    SCOPED_TRACE(Op);
    Rig R({0x4000, true, 0, false});
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    Populate(R);
    std::vector<uint8_t> Area = OutsideArea(R.Geo().StoreSize, {{u"Fresh", Vendor, NvBs, Bytes("new")}});
    std::memcpy(R.Flash().At(R.MainArea()), Area.data(), Area.size());
    auto Before = R.All();
    R.Flash().ResetCounters();
    R.Flash().FailNthWrite(Op);
    EFI_STATUS S = CheckAndRecoverStore(R.Nv());
    bool Tripped = R.Flash().Count.FailedOps != 0;
    R.Flash().ClearFaults();
    EXPECT_EQ(ScratchBusyMask(), 0);
    if (EFI_ERROR(S)) {
      // Nothing could be loaded: reads go on from the view as it was, and the next write
      // tries again.
      EXPECT_EQ(R.All(), Before);
      EXPECT_EQ(R.Set(u"After", Vendor, NvBs, {1}), EFI_SUCCESS);
      EXPECT_EQ(Get(R, u"Keep", ProtectedGuid), Pattern(20, 1));
      EXPECT_EQ(Get(R, u"Fresh", Vendor), Bytes("new"));
    } else {
      EXPECT_TRUE(std::vector<uint8_t>(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size) == R.MainAreaBytes()) << S;
      EXPECT_EQ(Get(R, u"Keep", ProtectedGuid), Pattern(20, 1)) << S;
      EXPECT_EQ(R.Set(u"After", Vendor, NvBs, {1}), EFI_SUCCESS);
    }
    auto Now = R.All();
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    EXPECT_EQ(R.All(), Now);
    if (!Tripped) break;
  }
}

}  // namespace
