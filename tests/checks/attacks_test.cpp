// Attacks on the rules, the check layer and the policies from outside SMM: each request goes
// through the variable SMI handler at the phase where it once got through, and a refusal must
// leave flash, the SMRAM stores and the pre-SMM stage's mirror images byte for byte as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "checks/checks.h"
#include "common/booted_driver.h"
#include "fixture.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "platform/uefi_tables.h"
#include "services/get_variable.h"
#include "state.h"

namespace {

constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t AP = EFI_VARIABLE_APPEND_WRITE;

const EFI_GUID kVendor = {0x0A77AC4E, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}};

// The built-in defaults and a boot-service-only one of the board's own.
std::vector<uint8_t> DefaultsFile() {
  std::vector<hostdefaults::DefaultVariable> Std = hostdefaults::StandardDefaults();
  Std.push_back({u"BsOnlyOption", kVendor, NV_BS, {7}});
  return hostdefaults::BuildDefaultsFile(Std, hostdefaults::ManufacturingDefaults());
}

PolicyBuilder PolicyFor(const std::u16string& Name) {
  PolicyBuilder B;
  B.Namespace = kVendor;
  B.Name = Name;
  return B;
}

using testkit::StoreSnapshot;
using testkit::Unchanged;

class Attack : public testkit::BootedDriverTest {
 protected:
  void Configure(HostOptions& O) override { O.DefaultsFile = DefaultsFile(); }

  // Another SMM driver's policies, through the SMM interface.
  EFI_STATUS RegisterPolicy(const PolicyBuilder& B) {
    auto* Policy = static_cast<VariablePolicyInterface*>(P->LocateSmmProtocol(VariablePolicyInterfaceGuid));
    std::vector<uint8_t> Entry = B.Build();
    return Policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Entry.data()));
  }

  // The value as SMM sees it: no read hook, boot-service-only variables included at runtime.
  std::vector<uint8_t> Value(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes = nullptr) {
    std::u16string N = Name;
    EFI_GUID G = Guid;
    UINTN Size = 0;
    UINT32 A = 0;
    if (ReadStoredVariable(reinterpret_cast<CHAR16*>(N.data()), &G, &A, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      return {0xDE, 0xAD};  // absent (or empty): never a value the tests store
    }
    std::vector<uint8_t> V(Size);
    EXPECT_EQ(ReadStoredVariable(reinterpret_cast<CHAR16*>(N.data()), &G, &A, &Size, V.data()), EFI_SUCCESS);
    if (Attributes) *Attributes = A;
    return V;
  }

  // The attack: a write from outside SMM that must be refused with Expected and change nothing.
  void ExpectRefused(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                     const std::vector<uint8_t>& Data, EFI_STATUS Expected) {
    uint32_t AttributesBefore = 0;
    const std::vector<uint8_t> ValueBefore = Value(Name, Guid, &AttributesBefore);
    const StoreSnapshot Before = Snapshot();
    EXPECT_STATUS(Expected, C->SetVariable(Name, Guid, Attributes, Data));
    uint32_t AttributesAfter = 0;
    EXPECT_EQ(Value(Name, Guid, &AttributesAfter), ValueBefore);
    EXPECT_EQ(AttributesAfter, AttributesBefore);
    EXPECT_TRUE(Unchanged(Before, Snapshot()));
  }
};

// A variable that exists only as a boot-service-only default is the variable: after
// exit-boot-services it can no more be created with runtime access than a live one can be
// written, and a reboot still shows the default.
TEST_F(Attack, BootServiceOnlyDefaultIsNotRecreatedAtRuntime) {
  ASSERT_EQ(Value(u"BsOnlyOption", kVendor), std::vector<uint8_t>{7});
  ASSERT_EQ(SmmSet(u"BsOnlyLive", kVendor, NV_BS, {7}), EFI_SUCCESS);
  ExitBootServices();
  for (const char16_t* Name : {u"BsOnlyOption", u"BsOnlyLive"}) {
    SCOPED_TRACE(std::u16string(Name).size());
    ExpectRefused(Name, kVendor, NV_BS_RT, {9}, EFI_INVALID_PARAMETER);
    ExpectRefused(Name, kVendor, NV_BS_RT | AP, {9}, EFI_INVALID_PARAMETER);
  }
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(Value(u"BsOnlyOption", kVendor, &Attributes), std::vector<uint8_t>{7});
  EXPECT_EQ(Attributes, NV_BS);
}

// Before exit-boot-services a default keeps its attributes as a live variable does: a write
// with other attributes is refused, one with the default's attributes goes through.
TEST_F(Attack, DefaultKeepsItsAttributes) {
  ASSERT_EQ(SmmSet(u"BsOnlyLive", kVendor, NV_BS, {7}), EFI_SUCCESS);
  ReadyToLock();
  for (const char16_t* Name : {u"BsOnlyOption", u"BsOnlyLive"}) {
    SCOPED_TRACE(std::u16string(Name).size());
    ExpectRefused(Name, kVendor, NV_BS_RT, {9}, EFI_INVALID_PARAMETER);
    EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(Name, kVendor, NV_BS, {9}));
    uint32_t Attributes = 0;
    EXPECT_EQ(Value(Name, kVendor, &Attributes), std::vector<uint8_t>{9});
    EXPECT_EQ(Attributes, NV_BS);
  }
}

// A lock-on-create policy sees a variable that has only a default, in every phase.
TEST_F(Attack, LockOnCreateSeesTheDefault) {
  PolicyBuilder B = PolicyFor(u"BsOnlyOption");
  B.LockType = POLICY_LOCK_ON_CREATE;
  ASSERT_EQ(RegisterPolicy(B), EFI_SUCCESS);
  ReadyToLock();
  ExpectRefused(u"BsOnlyOption", kVendor, NV_BS, {9}, EFI_WRITE_PROTECTED);
  ExitBootServices();
  ExpectRefused(u"BsOnlyOption", kVendor, NV_BS_RT, {9}, EFI_WRITE_PROTECTED);
}

// A lock bound to a boot-service-only controlling variable holds after exit-boot-services,
// when GetVariable no longer shows the controlling variable.
TEST_F(Attack, LockOnVariableStateHoldsAtRuntime) {
  ASSERT_EQ(SmmSet(u"Guarded", kVendor, NV_BS_RT, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"Control", kVendor, NV_BS, {1}), EFI_SUCCESS);
  PolicyBuilder B = PolicyFor(u"Guarded");
  B.LockType = POLICY_LOCK_ON_VAR_STATE;
  B.StateNamespace = kVendor;
  B.StateName = u"Control";
  B.StateValue = 1;
  ASSERT_EQ(RegisterPolicy(B), EFI_SUCCESS);
  ReadyToLock();
  ExpectRefused(u"Guarded", kVendor, NV_BS_RT, {9}, EFI_WRITE_PROTECTED);
  ExitBootServices();
  std::vector<uint8_t> Hidden;
  ASSERT_EQ(C->GetVariable(u"Control", kVendor, &Hidden), EFI_NOT_FOUND);
  ExpectRefused(u"Guarded", kVendor, NV_BS_RT, {9}, EFI_WRITE_PROTECTED);
  ExpectRefused(u"Guarded", kVendor, NV_BS_RT | AP, {9}, EFI_WRITE_PROTECTED);
  ExpectRefused(u"Guarded", kVendor, 0, {}, EFI_WRITE_PROTECTED);
}

// Policies see the append bit: one that forbids it refuses appends, one that requires it
// takes them (and refuses plain writes).
TEST_F(Attack, PoliciesSeeTheAppendBit) {
  PolicyBuilder NoAppend = PolicyFor(u"NoAppend");
  NoAppend.Forbidden = AP;
  ASSERT_EQ(RegisterPolicy(NoAppend), EFI_SUCCESS);
  PolicyBuilder OnlyAppend = NoAppend;
  OnlyAppend.Name = u"OnlyAppend";
  OnlyAppend.Forbidden = 0;
  OnlyAppend.Required = AP;
  ASSERT_EQ(RegisterPolicy(OnlyAppend), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"NoAppend", kVendor, NV_BS_RT, {1}), EFI_SUCCESS);
  ReadyToLock();
  ExpectRefused(u"NoAppend", kVendor, NV_BS_RT | AP, {2}, EFI_INVALID_PARAMETER);
  EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(u"NoAppend", kVendor, NV_BS_RT, {3}));
  ExpectRefused(u"OnlyAppend", kVendor, NV_BS_RT, {1}, EFI_INVALID_PARAMETER);
  EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(u"OnlyAppend", kVendor, NV_BS_RT | AP, {1}));
  EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(u"OnlyAppend", kVendor, NV_BS_RT | AP, {2}));
  EXPECT_EQ(Value(u"OnlyAppend", kVendor), (std::vector<uint8_t>{1, 2}));
}

// An append is judged by the value it leaves, by every rule that judges values and sizes.
TEST_F(Attack, AppendsAreJudgedByTheValueTheyLeave) {
  PolicyBuilder Small = PolicyFor(u"Small");
  Small.MaxSize = 4;
  ASSERT_EQ(RegisterPolicy(Small), EFI_SUCCESS);
  uint8_t Property[24] = {};
  const VariableProperty Range = {VAR_PROPERTY_REVISION, 0, 0, 1, 4};
  std::memcpy(Property, &Range, sizeof(Range));
  ASSERT_EQ(C->SetVariableProperty(u"Ranged", kVendor, Property), EFI_SUCCESS);
  ExitBootServices();

  EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(u"Small", kVendor, NV_BS_RT | AP, {1, 2, 3, 4}));
  ExpectRefused(u"Small", kVendor, NV_BS_RT | AP, {5, 6, 7, 8}, EFI_INVALID_PARAMETER);
  ExpectRefused(u"Small", kVendor, NV_BS_RT | AP, {5}, EFI_INVALID_PARAMETER);
  EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(u"Ranged", kVendor, NV_BS_RT, {1, 2, 3}));
  ExpectRefused(u"Ranged", kVendor, NV_BS_RT | AP, {4, 5}, EFI_INVALID_PARAMETER);
  EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(u"Ranged", kVendor, NV_BS_RT | AP, {4}));
  EXPECT_EQ(Value(u"Ranged", kVendor), (std::vector<uint8_t>{1, 2, 3, 4}));

  // The value rules: "Timeout" stays 2 bytes, "PlatformLang" one code. Both hold only defaults.
  ASSERT_EQ(Value(u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
  ExpectRefused(u"Timeout", EFI_GLOBAL_VARIABLE, NV_BS_RT | AP, {5, 6}, EFI_INVALID_PARAMETER);
  const std::vector<uint8_t> EnUs = Ascii("en-US");
  ASSERT_EQ(Value(u"PlatformLang", EFI_GLOBAL_VARIABLE), EnUs);
  ExpectRefused(u"PlatformLang", EFI_GLOBAL_VARIABLE, NV_BS_RT | AP, EnUs, EFI_INVALID_PARAMETER);
  // An empty append leaves a valid value, and changes nothing.
  EXPECT_STATUS(EFI_SUCCESS, C->SetVariable(u"Timeout", EFI_GLOBAL_VARIABLE, NV_BS_RT | AP, {}));
  EXPECT_EQ(Value(u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
}

// A defaults container holds one image, judged whole: an append would put a second image (or
// any bytes) behind it. Refused from every caller, before and after ready-to-lock.
TEST_F(Attack, AppendToADefaultsContainerIsRefused) {
  const std::u16string Std = u"StdDefaults";
  std::vector<uint8_t> Image = Value(Std, DefaultsVariableGuid);
  ASSERT_GT(Image.size(), 16u);
  ExpectRefused(Std, DefaultsVariableGuid, NV_BS | AP, Image, EFI_WRITE_PROTECTED);
  ExpectRefused(u"MfgDefaults", DefaultsVariableGuid, NV_BS | AP, {0xFF}, EFI_WRITE_PROTECTED);
  const StoreSnapshot Before = Snapshot();
  EXPECT_STATUS(EFI_WRITE_PROTECTED, SmmSet(Std, DefaultsVariableGuid, NV_BS | AP, Image));
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  ReadyToLock();
  ExpectRefused(Std, DefaultsVariableGuid, NV_BS | AP, Image, EFI_WRITE_PROTECTED);
  EXPECT_EQ(Value(Std, DefaultsVariableGuid), Image);
}

// A new defaults container cannot be judged against the one it replaces: after ready-to-lock a
// caller outside SMM cannot create one (in manufacturing mode it would supply the defaults).
TEST(DefaultsContainer, OnlyTheFirmwareCreatesOne) {
  HostOptions O;
  O.DefaultsFile = hostdefaults::BuildDefaultsFile(hostdefaults::StandardDefaults(), {});
  testkit::BootedDriver D(O);
  ASSERT_EQ(D.Boot(), EFI_SUCCESS);
  D.ReadyToLock();
  const std::vector<uint8_t> Image =
      hostdefaults::BuildStoreImage({{u"Timeout", EFI_GLOBAL_VARIABLE, NV_BS_RT, {9, 9, 9, 9}}});
  const StoreSnapshot Before = D.Snapshot();
  EXPECT_STATUS(EFI_WRITE_PROTECTED, D.Set(u"MfgDefaults", DefaultsVariableGuid, NV_BS, Image));
  EXPECT_TRUE(Unchanged(Before, D.Snapshot()));
  std::vector<uint8_t> Data;
  EXPECT_STATUS(EFI_NOT_FOUND, D.Get(u"MfgDefaults", DefaultsVariableGuid, &Data));
}

// The check layer judges each name a write stands for once: a plain write, a key variable
// handed on by the Secure Boot hook, and the factory alias (once as itself, once as the name it
// is written under; after ready-to-lock only SMM code may write it).
std::vector<std::u16string>* gJudged = nullptr;
EFI_STATUS EFIAPI RecordJudged(const CHAR16* Name, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  if (gJudged != nullptr) gJudged->push_back(reinterpret_cast<const char16_t*>(Name));
  return EFI_SUCCESS;
}

TEST_F(Attack, CheckLayerRunsOncePerJudgedName) {
  auto* Check = static_cast<VarCheckInterface*>(P->LocateSmmProtocol(VarCheckInterfaceGuid));
  ASSERT_EQ(Check->RegisterCheckHandler(RecordJudged), EFI_SUCCESS);
  ReadyToLock();
  std::vector<std::u16string> Judged;
  gJudged = &Judged;
  struct Case {
    std::u16string Name;
    EFI_GUID Guid;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    std::vector<std::u16string> Expected;
    bool FromSmm;
  } Cases[] = {
      {u"Plain", kVendor, NV_BS_RT, {1}, {u"Plain"}, false},
      {u"PK", EFI_GLOBAL_VARIABLE, NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       std::vector<uint8_t>(64, 0), {u"PK"}, false},
      {u"KeloFtmSecureBootSetup", SecureBootSetupGuid, NV_BS_RT, {1, 0, 0, 0, 0, 0, 0},
       {u"KeloFtmSecureBootSetup", u"SecureBootSetup"}, true},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Attributes);
    Judged.clear();
    if (K.FromSmm) {
      SmmSet(K.Name, K.Guid, K.Attributes, K.Data);
    } else {
      C->SetVariable(K.Name, K.Guid, K.Attributes, K.Data);
    }
    EXPECT_EQ(Judged, K.Expected);
  }
  gJudged = nullptr;
}

}  // namespace

// A lock variable planted before ready-to-lock in a shape the driver's own write cannot update
// (other attributes, other size) must not keep the lock from working for the rest of the boot.
TEST_F(Attack, PlantedMemoryOverwriteLockIsResetAtReadyToLock) {
  const EFI_GUID LockGuid = MemoryOverwriteRequestControlLockGuid;
  const EFI_GUID ControlGuid = MemoryOverwriteControlDataGuid;
  const struct {
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  } Plants[] = {
      {NV_BS, std::vector<uint8_t>(8, 0x77)},
      {NV_BS_RT, std::vector<uint8_t>(8, 0x77)},
      {NV_BS_RT, std::vector<uint8_t>(3, 0x01)},
      {EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {0x05}},
  };
  for (const auto& Plant : Plants) {
    SCOPED_TRACE(Plant.Attributes);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", LockGuid, Plant.Attributes, Plant.Data),
              EFI_SUCCESS);
    ReadyToLock();
    uint32_t Attributes = 0;
    EXPECT_EQ(Value(u"MemoryOverwriteRequestControlLock", LockGuid, &Attributes), std::vector<uint8_t>{0});
    EXPECT_EQ(Attributes, NV_BS_RT);
    // The OS locks, and from then on the request cannot be changed.
    EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", LockGuid, NV_BS_RT, {1}), EFI_SUCCESS);
    ExpectRefused(u"MemoryOverwriteRequestControl", ControlGuid, NV_BS_RT, {1}, EFI_ACCESS_DENIED);
  }
}
