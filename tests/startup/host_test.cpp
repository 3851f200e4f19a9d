// The host platform's own contracts that the driver and the other tests rely on.
#include "startup_fixture.h"

#include <optional>

#include "auth/secure_boot.h"
#include "common/auth_builder.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/signature_service.h"
#include "platform/guids.h"

namespace {

// Keys the "Fallback" record in the defaults container and both lookups of it, so the three places
// have to use the same GUID.
const EFI_GUID kVendor = {0x0DEF0017, 0x1111, 0x2222, {3, 3, 3, 3, 4, 4, 4, 4}};

TEST(HostPlatform, BufferValidationRefusesSmramAndWrappingBuffers) {
  HostPlatform P;
  P.Prepare();
  uint8_t* Smram = P.SmramBase();
  const uint64_t Size = P.SmramSize();
  uint8_t Outside[64];
  EXPECT_TRUE(HostPlatform::BufferIsValid(Outside, sizeof(Outside)));
  EXPECT_FALSE(HostPlatform::BufferIsValid(Smram, 16));
  // The first byte is the last one of SMRAM and the other 15 lie beyond it, so a check of the end
  // address alone would let this through.
  EXPECT_FALSE(HostPlatform::BufferIsValid(Smram + Size - 1, 16));      // straddles the top
  EXPECT_FALSE(HostPlatform::BufferIsValid(Smram - 8, 16));             // straddles the bottom
  // The range is half open: Smram + Size is the first byte after SMRAM, so a buffer may start
  // exactly there.
  EXPECT_TRUE(HostPlatform::BufferIsValid(Smram + Size, 16));
  // The start is 8 bytes below the top of the address space, so start + 16 wraps around to 8. A
  // comparison of end addresses without an overflow check would take that for a low, harmless
  // range.
  EXPECT_FALSE(HostPlatform::BufferIsValid(reinterpret_cast<void*>(~uintptr_t{0} - 7), 16));  // wraps
  EXPECT_FALSE(HostPlatform::BufferIsValid(nullptr, 16));
  // The same rule has to reach callers through the protocol, which reports it as a status instead
  // of a bool.
  auto* V = static_cast<BufferValidationInterface*>(P.LocateSmmProtocol(BufferValidationGuid));
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->ValidateBuffer(Outside, sizeof(Outside)), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(V->ValidateBuffer(Smram + 100, 1)));
}

TEST(HostPlatform, NotificationsFireOnLaterInstallsOnly) {
  HostPlatform P;
  P.Prepare();
  // Static because the callback must convert to a plain function pointer, which a lambda with
  // captures cannot do. The reset below is needed since the value outlives one run of the test.
  static int Fired;
  Fired = 0;
  const EFI_GUID G = {0x1234, 0, 0, {0}};
  uint8_t Early = 0, Late = 0;
  ASSERT_EQ(P.InstallSmmProtocol(G, &Early), EFI_SUCCESS);
  VOID* Registration = nullptr;
  ASSERT_EQ(P.Smst()->SmmRegisterProtocolNotify(
                &G, [](const EFI_GUID*, VOID* I, EFI_HANDLE) EFIAPI -> EFI_STATUS {
                  // The + 1 makes a call visible even for an interface whose byte is 0, as Early's
                  // is: a wrong early notification would leave 1 in Fired.
                  Fired += *static_cast<uint8_t*>(I) + 1;
                  return EFI_SUCCESS;
                },
                &Registration),
            EFI_SUCCESS);
  EXPECT_EQ(Fired, 0);
  Late = 9;
  ASSERT_EQ(P.InstallSmmProtocol(G, &Late), EFI_SUCCESS);
  // One call with Late gives 9 + 1 = 10. A further call for Early would have made it 11, so the
  // value proves both the number of calls and which interface was passed.
  EXPECT_EQ(Fired, 10);
  // Removing the registration stops it.
  ASSERT_EQ(P.Smst()->SmmRegisterProtocolNotify(&G, nullptr, &Registration), EFI_SUCCESS);
  // A third install of the same GUID; a registration still alive would raise Fired to 20.
  ASSERT_EQ(P.InstallSmmProtocol(G, &Late), EFI_SUCCESS);
  EXPECT_EQ(Fired, 10);
}

TEST(HostPlatform, DefaultsFileIsServedThroughTheFirmwareVolume) {
  HostOptions O;
  // Five arbitrary bytes are enough, because the firmware volume hands out the raw section without
  // parsing it.
  O.DefaultsFile = {1, 2, 3, 4, 5};
  HostPlatform P(O);
  P.Prepare();
  EFI_BOOT_SERVICES* Bs = P.BootServices();
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &EfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handles[0], &EfiFirmwareVolume2ProtocolGuid, (VOID**)&Fv), EFI_SUCCESS);
  // A null Buffer asks ReadSection to allocate the result from boot-services pool, which makes the
  // caller responsible for freeing it.
  VOID* Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Auth = 1;
  ASSERT_EQ(Fv->ReadSection(Fv, &DefaultsImageFileGuid, EFI_SECTION_RAW, 0, &Buffer, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t*)Buffer, (uint8_t*)Buffer + Size), O.DefaultsFile);
  EXPECT_FALSE(P.InSmram(Buffer, Size));
  // The file has a single raw section, so instance 1 does not exist. The failed call must leave
  // Buffer alone, because the next step still frees the allocation of the first read.
  EXPECT_EQ(Fv->ReadSection(Fv, &DefaultsImageFileGuid, EFI_SECTION_RAW, 1, &Buffer, &Size, &Auth), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);
  // Section data and handle buffer were both released above, so anything left in the pool would be
  // a leak of the platform itself.
  EXPECT_TRUE(P.BootPool().empty());
}

// With an empty DefaultsFile the protocol must be absent altogether, rather than present with an
// empty file, so a caller sees EFI_NOT_FOUND at the handle search.
TEST(HostPlatform, NoDefaultsFileMeansNoFirmwareVolume) {
  HostPlatform P;
  P.Prepare();
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EXPECT_EQ(P.BootServices()->LocateHandleBuffer(ByProtocol, &EfiFirmwareVolume2ProtocolGuid, nullptr, &Count,
                                                 &Handles),
            EFI_NOT_FOUND);
}

TEST(HostPlatform, PeerServesTheMailboxThroughItsGetVariable) {
  HostPlatform P;
  P.Prepare();
  CHAR16 Name[] = u"NvramMailBox";
  EFI_GUID Guid = VariableServiceGuid;
  NvramMailbox M = {};
  // Deliberately too small. The call must fail and put the needed 32 bytes into Size, and the next
  // call relies on that value as its buffer size.
  UINTN Size = 8;
  EXPECT_EQ(P.BootRuntimeServices()->GetVariable(Name, &Guid, nullptr, &Size, &M), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 32u);
  ASSERT_EQ(P.BootRuntimeServices()->GetVariable(Name, &Guid, nullptr, &Size, &M), EFI_SUCCESS);
  EXPECT_EQ(M.PeerStoreSet, P.Peer().Set);
  EXPECT_EQ(M.MirrorStatus, P.Peer().MirrorStatus);
  // The mailbox carries pointers, not copies, so following PeerStoreSet must end at the peer's own
  // store descriptors.
  EXPECT_EQ(M.PeerStoreSet->NvStore, P.Peer().Nv);
  EXPECT_EQ(M.PeerStoreSet->VolatileStore, P.Peer().Volatile);
  // An edited mailbox is rewritten in place.
  P.Peer().Mailbox.CommitOption = 7;
  // Has to come between the edit and the read, so that the variable's data is taken from the
  // changed structure.
  P.Peer().StoreMailbox();
  ASSERT_EQ(P.BootRuntimeServices()->GetVariable(Name, &Guid, nullptr, &Size, &M), EFI_SUCCESS);
  EXPECT_EQ(M.CommitOption, 7);
}

TEST(StartUp, MissingDefaultsAreRestoredFromTheFirmwareImage) {
  // The defaults file: a header-less store holding the "StdDefaults" container.
  std::vector<uint8_t> Container(1024, 0xFF);
  // Offset 0 is where records start, as the container has no header. The bytes 4 and 2 are what
  // the last checks of this test expect back.
  ASSERT_TRUE(hostnvar::AppendRecord(Container.data(), Container.size(), 0, u"Fallback", kVendor, 3, {4, 2}));
  std::vector<uint8_t> File(8192, 0xFF);
  // The whole container becomes the data of one record in the file, so "Fallback" sits two levels
  // deep: file, then "StdDefaults", then the record.
  ASSERT_TRUE(hostnvar::AppendRecord(File.data(), File.size(), 0, u"StdDefaults", DefaultsVariableGuid, 3, Container));
  HostOptions O;
  O.DefaultsFile = File;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  const StoreSet& Set = Stores();
  // The container must have been copied into the non-volatile store, whose records start after
  // HeaderSize.
  EXPECT_TRUE(hostnvar::FindVariable(Set.NvStore->Base, Set.NvStore->Size, Set.NvStore->HeaderSize, u"StdDefaults",
                                     DefaultsVariableGuid, nullptr, nullptr));
  EXPECT_EQ(CountCalls(P, "ReadSection(DefaultsImageFileGuid)"), 1u);
  // The view follows the store in the search order and answers for the default.
  ASSERT_EQ(Set.StoreCount, 3u);
  EXPECT_EQ(&Set.Stores[0], Set.NvStore);
  // Looked up from offset 0, because a view covers the container's data, which has no header of
  // its own.
  EXPECT_TRUE(hostnvar::FindVariable(Set.Stores[1].Base, Set.Stores[1].Size, 0, u"Fallback", kVendor, nullptr,
                                     nullptr));
  auto* Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  CHAR16 Name[] = u"Fallback";
  EFI_GUID Guid = kVendor;
  uint8_t Value[2] = {};
  UINTN Size = sizeof(Value);
  // Nobody wrote "Fallback" to the store, so a success here means the search went on past the
  // store into the defaults view.
  ASSERT_EQ(Smm->SmmGetVariable(Name, &Guid, nullptr, &Size, Value), EFI_SUCCESS);
  EXPECT_EQ(Value[0], 4);
  EXPECT_EQ(Value[1], 2);
  // The defaults file buffer went back to the boot-services pool.
  EXPECT_TRUE(P.BootPool().empty());
}

// The Secure Boot status bytes the pre-SMM stage publishes follow the defaults the driver will
// search, in the same order, so the driver's mode and the published "SetupMode" agree.
TEST(PreSmmStage, PublishesTheSecureBootStatusTheDriverStartsFrom) {
  using hostdefaults::DefaultVariable;
  // List is taken by value, so Std stays unchanged for the other rows. A name that is not in the
  // list changes nothing and gives no error.
  auto With = [](std::vector<DefaultVariable> List, const std::u16string& Name, uint8_t Value) {
    for (DefaultVariable& V : List)
      if (V.Name == Name) V.Data = {Value};
    return List;
  };
  const auto Std = hostdefaults::StandardDefaults();
  struct Case {
    const char* What;
    std::vector<uint8_t> DefaultsFile;
    uint32_t HobFlags;
    uint8_t SetupMode, VendorKeys;
    UINT32 DriverMode;
  };
  // The last two rows use the same file and differ in HobFlags alone: with SET_MFG_MODE the second
  // list is searched first and its user mode gives SetupMode 0, without it the first list wins and
  // gives 1. Audit mode also publishes SetupMode 1, so DriverMode is needed to tell it from setup
  // mode.
  const Case Cases[] = {
      {"built-in defaults", hostdefaults::BuiltinDefaultsFile(), 0, 1, 1, ModeSetup},
      {"no defaults: user mode", {}, 0, 0, 1, ModeUser},
      {"audit mode", hostdefaults::BuildDefaultsFile(With(Std, u"DeploymentModeNv", ModeAudit), {}), 0, 1, 1, ModeAudit},
      {"vendor keys cleared", hostdefaults::BuildDefaultsFile(With(Std, u"VendorKeysNv", 0), {}), 0, 1, 0, ModeSetup},
      {"manufacturing defaults first",
       hostdefaults::BuildDefaultsFile(Std, With(Std, u"DeploymentModeNv", ModeUser)), SET_MFG_MODE, 0, 1, ModeUser},
      {"manufacturing defaults unused",
       hostdefaults::BuildDefaultsFile(Std, With(Std, u"DeploymentModeNv", ModeUser)), 0, 1, 1, ModeSetup},
  };
  // No non-volatile bit: the status variables are published anew at boot and not kept in flash.
  const uint32_t BsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    HostOptions O;
    O.DefaultsFile = C.DefaultsFile;
    O.HobFlags = C.HobFlags;
    // A new platform for each row, so no store content carries over from the row before.
    HostPlatform P(O);
    ASSERT_EQ(P.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gState.Auth.CurrentSecureBootMode, C.DriverMode);
    VariableClient Client(P);
    // "SecureBoot" is 0 throughout, even in user mode, since none of the rows enrolls a PK.
    const std::pair<const char16_t*, uint8_t> Expected[] = {
        {u"SetupMode", C.SetupMode}, {u"SecureBoot", 0}, {u"VendorKeys", C.VendorKeys}};
    for (const auto& [Name, Value] : Expected) {
      std::vector<uint8_t> Data;
      uint32_t Attributes = 0;
      ASSERT_EQ(Client.GetVariable(Name, EFI_GLOBAL_VARIABLE, &Data, &Attributes), EFI_SUCCESS);
      EXPECT_EQ(Data, std::vector<uint8_t>{Value});
      EXPECT_EQ(Attributes, BsRt);
    }
  }
}

// After PK is enrolled the next boot's stage reads it from its non-volatile image; the setup
// page's byte 0 then decides "SecureBoot".
TEST(PreSmmStage, StatusFollowsTheEnrolledPkAndTheSetupPage) {
  if (!hostsig::Available()) GTEST_SKIP() << "no signature service in this build";
  HostOptions O;
  O.DefaultsFile = hostdefaults::BuiltinDefaultsFile();
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  VariableClient Client(P);
  // Non-volatile, boot-services and runtime access (0x07) plus time-based authenticated write
  // access (0x20).
  const uint32_t KeyAttr = 0x27;
  const authkit::Key& Pk = authkit::SharedKey("PK");
  const auto List = authkit::X509List(authkit::CertificateDer(Pk));
  ASSERT_EQ(Client.SetVariable(u"PK", EFI_GLOBAL_VARIABLE, KeyAttr,
                               authkit::Auth2(u"PK", EFI_GLOBAL_VARIABLE, KeyAttr, authkit::Time(2024), List, nullptr)),
            EFI_SUCCESS);
  // Computes the bytes afresh from the peer's present state, while Published reads the variables,
  // so the two can be compared after a reboot.
  auto Status = [&P] {
    const PreSmmStage::SecureBootStatusBytes S = P.Peer().SecureBootStatus(P.Options().DefaultsFile);
    return std::vector<uint8_t>{S.SetupMode, S.SecureBoot, S.VendorKeys};
  };
  auto Published = [&P](const char16_t* Name) {
    std::vector<uint8_t> Data;
    // A failed read becomes an empty vector, which cannot equal a one-byte expectation and so
    // fails the check.
    return P.Peer().ReadVariable(Name, EFI_GLOBAL_VARIABLE, &Data) == EFI_SUCCESS ? Data : std::vector<uint8_t>{};
  };
  ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Status(), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(Published(u"SetupMode"), std::vector<uint8_t>{0});
  EXPECT_EQ(Published(u"SecureBoot"), std::vector<uint8_t>{1});
  EXPECT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeUser);

  P.SetCmos(SECURE_BOOT_SETUP_CMOS_INDEX, SECURE_BOOT_SETUP_CMOS_OPEN);
  const uint32_t NvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Client.SetVariable(u"SecureBootSetup", SecureBootSetupGuid, NvBsRt, {0, 0, 1, 1, 4, 4, 4}), EFI_SUCCESS);
  ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
  // PK is still enrolled, so SetupMode stays 0; the leading 0 of the setup data is what turns
  // SecureBoot from 1 to 0.
  EXPECT_EQ(Status(), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(Published(u"SecureBoot"), std::vector<uint8_t>{0});
}

// The platform installs the signature service before the entry (not as a call of the driver);
// with the option off the driver waits for it through a notification.
TEST(HostPlatform, InstallsTheSignatureServiceUnlessAskedNotTo) {
  if (!hostsig::Available()) GTEST_SKIP() << "no signature service in this build";
  for (bool Service : {true, false}) {
    SCOPED_TRACE(Service);
    HostOptions O;
    O.DefaultsFile = hostdefaults::BuiltinDefaultsFile();  // "VendorKeysNv" exists
    O.SignatureService = Service;
    HostPlatform P(O);
    ASSERT_EQ(P.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gState.Auth.SignatureService, Service ? hostsig::Protocol() : nullptr);
    // A notification still registered after the boot means the driver is waiting. With the service
    // already there, no registration may remain.
    EXPECT_EQ(P.SmmNotifyCount(SignatureServiceGuid), Service ? 0u : 1u);
    for (const std::string& Call : P.CallLog())
      EXPECT_NE(Call, "SmmInstallProtocolInterface(SignatureServiceGuid)");
    // With the service already installed this must succeed without adding a second instance;
    // otherwise it triggers the pending notification. Both cases end with one instance and the
    // same pointer in the driver's state.
    ASSERT_EQ(hostsig::InstallSignatureService(P), EFI_SUCCESS);
    EXPECT_EQ(P.SmmProtocols(SignatureServiceGuid).size(), 1u);
    EXPECT_EQ(gState.Auth.SignatureService, hostsig::Protocol());
  }
}

}  // namespace
