// The Secure Boot mode, the key hierarchy and the status variables, through the SMI handler.
#include "auth/secure_boot_rig.h"

using namespace sbtest;
using authkit::Time;

namespace {

// Gives a braced list the type Bytes, so that EXPECT_EQ can compare it with the optional from
// Rig::Get. An absent variable is nullopt and differs from every B() value.
Bytes B(std::initializer_list<uint8_t> L) { return Bytes(L); }

bool Yes() { return true; }
// A hook list ends with a null entry. Tests put this one in gState.Auth.KeyAccessHooks to make the
// caller count as entitled to manage keys.
const AUTH_BOOL_HOOK YesList[] = {Yes, nullptr};

TEST(SecureBootMode, EnrollingPkEntersUserModeAndDeletingItReturnsToSetup) {
  Rig R({.DeploymentMode = ModeSetup});
  ASSERT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeSetup);
  // No PK yet: any CertData passes as long as the descriptor and payload are well formed.
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), CertList(PkKey()), nullptr)),
            EFI_SUCCESS);
  // One PK write moves three variables: the stored mode goes to 0 (user), SetupMode to 0 and, as
  // the pre-boot phase is still on, SecureBoot to 1.
  EXPECT_EQ(R.Get(u"DeploymentModeNv", DeploymentModeNvGuid), B({0}));
  EXPECT_EQ(R.Get(u"SetupMode", Global), B({0}));
  EXPECT_EQ(R.Get(u"SecureBoot", Global), B({1}));
  uint32_t Attributes = 0;
  // What is stored is the bare signature list. The descriptor in front of it, with stamp and
  // signature, is stripped, while the time-based attribute stays on the variable.
  EXPECT_EQ(R.Get(u"PK", Global, &Attributes), CertList(PkKey()));
  EXPECT_EQ(Attributes, KEY_ATTR);

  // Replacing PK in user mode changes no mode but needs PK's signature.
  const StoreSnapshot Before = R.Stores();
  // The stamp is newer than the stored one and the payload is well formed, so the stranger's
  // signature is the reason for the refusal.
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024, 2), CertList(PkKey()), &Stranger())),
            EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Unchanged(Before, R.Stores()));

  // Signed deletion: back to setup mode.
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024, 3), {}, &PkKey())), EFI_SUCCESS);
  // An empty payload under a valid signature and a newer stamp means deletion. The variable is
  // then gone, not stored with zero bytes.
  EXPECT_EQ(R.Get(u"PK", Global), std::nullopt);
  EXPECT_EQ(R.Get(u"DeploymentModeNv", DeploymentModeNvGuid), B({1}));
  EXPECT_EQ(R.Get(u"SetupMode", Global), B({1}));
  EXPECT_EQ(R.Get(u"SecureBoot", Global), B({0}));

  // The mode survives a reboot.
  R.Reboot();
  // The reboot rebuilds the mode in gState from DeploymentModeNv, where the deletion left 1.
  EXPECT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeSetup);
}

TEST(SecureBootMode, AfterPreBootEndPkChangesLeaveSecureBootAlone) {
  Rig R({.DeploymentMode = ModeSetup});
  // Signalling this protocol ends the pre-boot phase: it clears the flag and sets
  // AuthVarPreBootPhase to 0. It has to come before the enrolment, which would otherwise turn
  // SecureBoot on.
  ASSERT_EQ(R.P.SignalSmmProtocol(PreBootEndProtocolGuid), EFI_SUCCESS);
  EXPECT_FALSE(gState.Flags.PreBootPhase);
  EXPECT_EQ(R.Get(u"AuthVarPreBootPhase", SecureBootSetupGuid), B({0}));
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), CertList(PkKey()), nullptr)),
            EFI_SUCCESS);
  // SetupMode still follows PK, but SecureBoot keeps the 0 it had at the end of the pre-boot
  // phase.
  EXPECT_EQ(R.Get(u"SetupMode", Global), B({0}));
  EXPECT_EQ(R.Get(u"SecureBoot", Global), B({0}));
}

// An OS enrolling keys after exit-boot-services: the status bytes follow PK in place, and a key
// that was stored is never reported as refused.
TEST(SecureBootMode, EnrolmentAfterExitBootServicesSucceedsAndTheStatusFollows) {
  Rig R({.DeploymentMode = ModeSetup});
  ASSERT_EQ(R.C.ExitBootServices(), EFI_SUCCESS);
  // Exit-boot-services does not end the pre-boot phase, which has its own protocol. The flag is
  // still set here, so it cannot be what keeps SecureBoot at 0 below.
  ASSERT_TRUE(gState.Flags.PreBootPhase);
  // KEK goes in before PK because setup mode takes it unsigned. After PK is enrolled the same
  // write would need PK's signature.
  EXPECT_EQ(R.Set(u"KEK", Global, KEY_ATTR, KeyUpdate(u"KEK", Global, KEY_ATTR, Time(2024), CertList(KekKey()), nullptr)),
            EFI_SUCCESS);
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), CertList(PkKey()), nullptr)),
            EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"PK", Global), CertList(PkKey()));
  EXPECT_EQ(R.Get(u"SetupMode", Global), B({0}));
  // SecureBoot says how this boot started; the next boot starts with it on.
  EXPECT_EQ(R.Get(u"SecureBoot", Global), B({0}));
  // The mode that decides how writes are verified changes at once, even though the SecureBoot byte
  // still reads 0.
  EXPECT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeUser);
  // User mode now: a db update needs KEK's signature.
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2024, 2), CertList(DbKey()), &Stranger())),
            EFI_SECURITY_VIOLATION);
  // The same stamp as the refused write works, because a refusal records no stamp for db.
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2024, 2), CertList(DbKey()), &KekKey())),
            EFI_SUCCESS);
  R.Reboot();
  EXPECT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeUser);
  EXPECT_EQ(R.Get(u"SecureBoot", Global), B({1}));
}

// Audit mode goes to deployed mode when PK arrives, where setup mode goes to user mode. Deleting
// PK then leads to setup mode, not back to audit.
TEST(SecureBootMode, AuditAndDeployedFollowPk) {
  Rig R({.DeploymentMode = ModeAudit});
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), CertList(PkKey()), nullptr)),
            EFI_SUCCESS);
  EXPECT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeDeployed);
  EXPECT_EQ(R.Get(u"SetupMode", Global), B({0}));
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2025), {}, &PkKey())), EFI_SUCCESS);
  EXPECT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeSetup);
  EXPECT_EQ(R.Get(u"SetupMode", Global), B({1}));
  EXPECT_EQ(R.Get(u"DeploymentModeNv", DeploymentModeNvGuid), B({1}));
}

TEST(KeyHierarchy, EachVariableAcceptsOnlyItsSigners) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  // A hash entry holds no certificate, so storing this list in db, dbx or dbr adds no signer that
  // could affect a later case.
  const Bytes Hash = authkit::Sha256List({authkit::Sha256({1, 2, 3})});
  struct Case {
    const char16_t* Name;
    const EFI_GUID* Guid;
    const authkit::Key* Signer;
    EFI_STATUS Expected;
  };
  // The cases run in order on one rig, so each success stays in the stores for the cases after it.
  // The refusals come first, while KEK and PK are just as Provision left them.
  const Case Cases[] = {
      {u"KEK", &Global, &KekKey(), EFI_SECURITY_VIOLATION},  // KEK never signs itself
      {u"KEK", &Global, &Stranger(), EFI_SECURITY_VIOLATION},
      {u"db", &ImageDb, &Stranger(), EFI_SECURITY_VIOLATION},
      {u"dbx", &ImageDb, &DbKey(), EFI_SECURITY_VIOLATION},
      {u"OsRecoveryOrder", &Global, &Stranger(), EFI_SECURITY_VIOLATION},
      {u"db", &ImageDb, &KekKey(), EFI_SUCCESS},
      {u"dbx", &ImageDb, &PkKey(), EFI_SUCCESS},  // PK after the KEK entries
      {u"KEK", &Global, &PkKey(), EFI_SUCCESS},
      {u"OsRecoveryOrder", &Global, &KekKey(), EFI_SUCCESS},
      {u"dbr", &ImageDb, &KekKey(), EFI_SUCCESS},
  };
  // Each case takes the next month of 2025, so that an old stamp is never the cause of a refusal.
  // Ten cases use January to October; more than twelve would run past December.
  uint8_t Month = 1;
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name)));
    std::u16string Name = C.Name;
    // OsRecoveryOrder takes plain bytes, the key variables need signature lists. KEK is rewritten
    // with the same certificate, so KekKey stays a valid signer for the cases after it.
    Bytes Payload = Name == u"OsRecoveryOrder" ? B({1, 0}) : Name == u"KEK" ? CertList(KekKey()) : Hash;
    // Taken anew for each case, since the successes before it have changed the stores.
    const StoreSnapshot Before = R.Stores();
    EFI_STATUS Status =
        R.Set(C.Name, *C.Guid, KEY_ATTR, KeyUpdate(C.Name, *C.Guid, KEY_ATTR, Time(2025, Month++), Payload, C.Signer));
    EXPECT_EQ(Status, C.Expected);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(R.Get(C.Name, *C.Guid), Payload);
    } else {
      EXPECT_TRUE(Unchanged(Before, R.Stores()));
    }
  }
  // OsRecovery variables are verified against dbr first: a dbr signer now counts.
  ASSERT_EQ(R.Set(u"dbr", ImageDb, KEY_ATTR, KeyUpdate(u"dbr", ImageDb, KEY_ATTR, Time(2026), CertList(DbKey()), &KekKey())),
            EFI_SUCCESS);
  // DbKey is in neither KEK nor PK, so this can pass only through the certificate just put in dbr.
  // The payload is free-form: one byte will do.
  EXPECT_EQ(R.Set(u"OsRecovery0001", Vendor, KEY_ATTR,
                  KeyUpdate(u"OsRecovery0001", Vendor, KEY_ATTR, Time(2026), B({7}), &DbKey())),
            EFI_SUCCESS);
}

TEST(KeyHierarchy, KeyPayloadsMustBeSignatureListsAndPkHoldsOne) {
  Rig R({.DeploymentMode = ModeSetup});
  // Each half is a valid list on its own, so the refusal is about the number of entries. Setup
  // mode keeps signatures out of the matter.
  Bytes Two = authkit::Concat({CertList(PkKey()), CertList(KekKey())});
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), Two, nullptr)),
            EFI_INVALID_PARAMETER);
  // Three bytes are too short for a signature list header. The test asks for a failure without
  // fixing which code it is.
  EXPECT_NE(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2024), B({1, 2, 3}), nullptr)),
            EFI_SUCCESS);
  // The payload is good here; what is missing is the non-volatile attribute, which a key variable
  // must have.
  EXPECT_EQ(R.Set(u"db", ImageDb, BS_RT | TB,
                  KeyUpdate(u"db", ImageDb, BS_RT | TB, Time(2024), CertList(DbKey()), nullptr)),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), CertList(PkKey()), nullptr)),
            EFI_SUCCESS);
  // PK's own signature and a newer stamp do not help: PK holds one entry, so an append to it is
  // refused as a bad parameter.
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR | APPEND,
                  KeyUpdate(u"PK", Global, KEY_ATTR | APPEND, Time(2025), CertList(PkKey()), &PkKey())),
            EFI_INVALID_PARAMETER);
  // Plain and attribute-less writes of a key variable.
  EXPECT_NE(R.Set(u"PK", Global, NV_BS_RT, CertList(KekKey())), EFI_SUCCESS);
  // No attributes and no data is the usual way to delete an ordinary variable. A key variable must
  // not go that way, and the next check shows that PK is intact.
  EXPECT_EQ(R.Set(u"PK", Global, 0, {}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Get(u"PK", Global), CertList(PkKey()));
}

TEST(KeyHierarchy, AppendMergesPrunesAndKeepsTheCallersBuffer) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  Bytes H1 = authkit::Sha256({1}), H2 = authkit::Sha256({2});
  ASSERT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 1), authkit::Sha256List({H1}), &KekKey())),
            EFI_SUCCESS);

  // H1 is already in db and H2 is new, so the append has to drop the first and add the second.
  Bytes Request = KeyUpdate(u"db", ImageDb, KEY_ATTR | APPEND, Time(2025, 2), authkit::Sha256List({H1, H2}), &KekKey());
  // SmmSet hands the driver this very buffer, so pruning H1 in place would show up as a difference
  // from the copy.
  const Bytes Sent = Request;
  EXPECT_EQ(R.SmmSet(u"db", ImageDb, KEY_ATTR | APPEND, Request), EFI_SUCCESS);
  EXPECT_EQ(Request, Sent);
  // The new entry arrives as a list of its own behind the old one; the two are not joined into a
  // single list with two entries.
  EXPECT_EQ(R.Get(u"db", ImageDb), authkit::Concat({authkit::Sha256List({H1}), authkit::Sha256List({H2})}));

  // Everything already there, newer stamp: data unchanged, only the stamp is recorded.
  Bytes Stored = *R.Get(u"db", ImageDb);
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR | APPEND,
                  KeyUpdate(u"db", ImageDb, KEY_ATTR | APPEND, Time(2025, 3), authkit::Sha256List({H2}), &KekKey())),
            EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"db", ImageDb), Stored);
  // ... and with that same stamp nothing is written at all.
  const StoreSnapshot Before = R.Stores();
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR | APPEND,
                  KeyUpdate(u"db", ImageDb, KEY_ATTR | APPEND, Time(2025, 3), authkit::Sha256List({H1}), &KekKey())),
            EFI_SUCCESS);
  // Neither the data nor the stamp has changed, so a repeated append costs no flash write.
  EXPECT_TRUE(Unchanged(Before, R.Stores()));
  // An append with an older stamp is accepted; the stored stamp stays, so a plain write between
  // the two stamps is refused.
  Bytes H3 = authkit::Sha256({3});
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR | APPEND,
                  KeyUpdate(u"db", ImageDb, KEY_ATTR | APPEND, Time(2024, 6), authkit::Sha256List({H3}), &KekKey())),
            EFI_SUCCESS);
  // The stored stamp is still March 2025, so February is too old. Had the append lowered it to
  // June 2024, this write would pass.
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 2), authkit::Sha256List({H3}), &KekKey())),
            EFI_SECURITY_VIOLATION);
}

TEST(KeyHierarchy, AuthorisedKeyManagementSkipsSignaturesAndClearsVendorKeys) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  // The setup pages' custom key management (byte 1), entitled through a board hook.
  gState.Auth.KeyAccessHooks = YesList;
  ASSERT_EQ(R.Set(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, B({1, 1, 1, 1, 4, 4, 4})), EFI_SUCCESS);
  // Still 1: neither Provision's writes nor saving the setup variable clears the vendor keys. It
  // takes a key write that passes on the entitlement.
  EXPECT_EQ(R.Get(u"VendorKeysNv", VendorKeysNvGuid), B({1}));
  const Bytes List = authkit::Sha256List({authkit::Sha256({9})});
  // User mode would refuse this signer. The write passes because the custom byte and the hook
  // together replace the signature check.
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025), List, &Stranger())),
            EFI_SUCCESS);
  // The same write clears the stored byte and its runtime copy, VendorKeys, so that the two agree.
  EXPECT_EQ(R.Get(u"VendorKeysNv", VendorKeysNvGuid), B({0}));
  EXPECT_EQ(R.Get(u"VendorKeys", Global), B({0}));
  // Once cleared, later key writes leave them alone.
  const Bytes More = authkit::Sha256List({authkit::Sha256({10})});
  EXPECT_EQ(R.Set(u"dbx", ImageDb, KEY_ATTR, KeyUpdate(u"dbx", ImageDb, KEY_ATTR, Time(2025), More, nullptr)),
            EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"VendorKeysNv", VendorKeysNvGuid), B({0}));
  EXPECT_EQ(gState.Auth.VendorKeysState, 0);
  // Authorised deletion: no payload, no valid stamp, no signature.
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Bytes(16, 0), {}, nullptr)), EFI_SUCCESS);
  // In user mode a deletion normally needs a signature and a fresh stamp. Here sixteen zero bytes
  // as the stamp and no signer are enough.
  EXPECT_EQ(R.Get(u"db", ImageDb), std::nullopt);
  R.Reboot();
  // Read again from VendorKeysNv at boot, so the cleared state lasts beyond the session that
  // caused it.
  EXPECT_EQ(gState.Auth.VendorKeysState, 0);
}

TEST(StatusVariables, AreReadOnlyOnceTheyExist) {
  Rig R;
  // The pre-SMM stage has published SetupMode, so it exists and neither a new value nor a deletion
  // gets through.
  EXPECT_EQ(R.Set(u"SetupMode", Global, BS_RT, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(R.Set(u"SetupMode", Global, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(R.Set(u"VendorKeysNv", VendorKeysNvGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}),
            EFI_WRITE_PROTECTED);
  // Protection goes by name and GUID together, so the same name under Vendor is free to use.
  EXPECT_EQ(R.Set(u"SetupMode", Vendor, BS_RT, {7}), EFI_SUCCESS);  // another GUID: ordinary
  // Absent before exit-boot-services: the first creation goes through, then it is protected.
  EXPECT_EQ(R.Set(u"AuditMode", Global, BS_RT, {0}), EFI_SUCCESS);
  EXPECT_EQ(R.Set(u"AuditMode", Global, BS_RT, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(R.Get(u"AuditMode", Global), B({0}));
  ASSERT_EQ(R.C.ExitBootServices(), EFI_SUCCESS);
  // Exit-boot-services does not lift the protection of a variable that exists.
  EXPECT_EQ(R.Set(u"DeploymentModeNv", DeploymentModeNvGuid, NV_BS_RT, {0}), EFI_WRITE_PROTECTED);
}

// Without an earlier stage that published them, whoever writes a status variable first creates
// it; from then on it is read-only.
TEST(StatusVariables, TheFirstCreationGoesThroughWhenNoEarlierStagePublishedThem) {
  Rig R({.StatusVariables = false});
  EXPECT_EQ(R.Get(u"SetupMode", Global), std::nullopt);
  // The first writer's value is taken as it is, and the next write is refused even though the
  // attributes are the same.
  EXPECT_EQ(R.Set(u"SetupMode", Global, BS_RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(R.Set(u"SetupMode", Global, BS_RT, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(R.Get(u"SetupMode", Global), B({1}));
  // Creating SetupMode does not bring its companion into being; each status variable appears on
  // its own.
  EXPECT_EQ(R.Get(u"SecureBoot", Global), std::nullopt);
}

TEST(SecureBootSetup, GuardCmosBypassAndFactoryAlias) {
  Rig R;
  const Bytes Seven = B({1, 0, 1, 1, 4, 4, 4});
  EXPECT_EQ(R.Set(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, Seven), EFI_WRITE_PROTECTED);  // nobody entitled
  gState.Auth.KeyAccessHooks = YesList;
  // The hook grants access but not any size: six bytes are refused where the seven of the next
  // line pass.
  EXPECT_EQ(R.Set(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, Bytes(6, 1)), EFI_WRITE_PROTECTED);
  EXPECT_EQ(R.Set(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, Seven), EFI_SUCCESS);
  gState.Auth.KeyAccessHooks = nullptr;
  R.P.SetCmos(SECURE_BOOT_SETUP_CMOS_INDEX, SECURE_BOOT_SETUP_CMOS_OPEN);
  // With the CMOS byte set to the open value, the write needs no hook, and the six-byte size
  // refused above is accepted too.
  EXPECT_EQ(R.Set(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, Bytes(6, 2)), EFI_SUCCESS);
  // Closes the bypass, so that the alias checks below are decided by the alias's own rules.
  R.P.SetCmos(SECURE_BOOT_SETUP_CMOS_INDEX, 0);

  // The alias writes the real variable, from a private copy of the name.
  EXPECT_EQ(R.Set(u"KeloFtmSecureBootSetup", SecureBootSetupGuid, NV_BS_RT, B({0, 1})), EFI_WRITE_PROTECTED);
  Bytes Alias = B({1, 9, 9});
  std::u16string Name = u"KeloFtmSecureBootSetup";
  // Calls the protocol directly, because Rig::SmmSet passes a copy of the name and would hide a
  // change made to the caller's string.
  auto* Protocol = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(R.P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  EFI_GUID Guid = SecureBootSetupGuid;
  EXPECT_EQ(Protocol->SmmSetVariable(Name.data(), &Guid, NV_BS_RT, Alias.size(), Alias.data()), EFI_SUCCESS);
  EXPECT_EQ(Name, u"KeloFtmSecureBootSetup");
  // Three bytes starting with 1 pass with no hook and the CMOS byte closed, and land under the
  // real name; nothing is stored under the alias.
  EXPECT_EQ(R.Get(u"SecureBootSetup", SecureBootSetupGuid), Alias);
  EXPECT_EQ(R.Get(u"KeloFtmSecureBootSetup", SecureBootSetupGuid), std::nullopt);
  ASSERT_EQ(R.C.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(R.Set(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, Seven), EFI_WRITE_PROTECTED);
}

TEST(StartUp, WithoutVendorKeysNvNoAuthenticatedWriteSucceeds) {
  Rig R({.Defaults = false});
  // The platform does have the service, but without the defaults there is no VendorKeysNv and the
  // driver leaves its pointer null. Authenticated writes are then unsupported, while plain ones
  // still work.
  EXPECT_EQ(gState.Auth.SignatureService, nullptr);
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), CertList(PkKey()), nullptr)),
            EFI_UNSUPPORTED);
  EXPECT_EQ(R.Set(u"Plain", Vendor, NV_BS_RT, {1}), EFI_SUCCESS);
}

TEST(StartUp, TheServiceInstalledLaterIsFoundByItsNotification) {
  Rig R({.Service = false});
  EXPECT_EQ(gState.Auth.SignatureService, nullptr);
  // Installed after the boot has finished, so the pointer can be filled in only by the
  // notification; no reboot takes place.
  ASSERT_EQ(hostsig::InstallSignatureService(R.P), EFI_SUCCESS);
  EXPECT_EQ(gState.Auth.SignatureService, hostsig::Protocol());
  EXPECT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), CertList(PkKey()), nullptr)),
            EFI_SUCCESS);
}

}  // namespace

namespace {

// PK as a bare RSA-2048 key: the signer's public key must be PK's. RSA-2048 entries of KEK never
// verify a database write.
TEST(KeyHierarchy, RsaKeyEntries) {
  Rig R({.DeploymentMode = ModeSetup});
  ASSERT_EQ(R.Set(u"PK", Global, KEY_ATTR,
                  KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), authkit::Rsa2048List(authkit::Modulus(PkKey())), nullptr)),
            EFI_SUCCESS);
  // User mode must be on from here, since in setup mode the refusals below would not occur.
  ASSERT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeUser);
  const Bytes RsaKek = authkit::Rsa2048List(authkit::Modulus(KekKey()));
  // An RSA entry holds a modulus and no certificate, so the check compares the signer's key with
  // it: Stranger's differs, PkKey's matches.
  EXPECT_EQ(R.Set(u"KEK", Global, KEY_ATTR, KeyUpdate(u"KEK", Global, KEY_ATTR, Time(2024, 2), RsaKek, &Stranger())),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Set(u"KEK", Global, KEY_ATTR, KeyUpdate(u"KEK", Global, KEY_ATTR, Time(2024, 2), RsaKek, &PkKey())),
            EFI_SUCCESS);
  const Bytes List = authkit::Sha256List({authkit::Sha256({4})});
  // KekKey is in KEK, but as a bare RSA key, which does not count for db. PK's entry has the same
  // form and does, as the next write shows with the same stamp.
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2024, 3), List, &KekKey())),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2024, 3), List, &PkKey())),
            EFI_SUCCESS);
}

// A certificate issued by a KEK entry signs db; the chain travels in the SignedData.
TEST(KeyHierarchy, SignerIssuedByAKekEntry) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  // The leaf is not enrolled in any variable. It counts because its issuer's certificate is in
  // KEK.
  authkit::KeyPtr Leaf = authkit::MakeKey("db leaf", &KekKey(), false);
  const Bytes List = authkit::Sha256List({authkit::Sha256({5})});
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025), List, Leaf.get())),
            EFI_SUCCESS);
  // Built the same way but under an issuer that is not enrolled. Its stamp is newer than the one
  // just stored, so the chain is what fails.
  authkit::KeyPtr Foreign = authkit::MakeKey("foreign leaf", &Stranger(), false);
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2026), List, Foreign.get())),
            EFI_SECURITY_VIOLATION);
}

}  // namespace
